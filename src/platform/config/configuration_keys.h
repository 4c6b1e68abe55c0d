#pragma once

// Keys of the configuration: paths of segments joined by ':', compared without regard to ASCII
// case.

#include <string>
#include <string_view>

namespace tallwick::platform::config {

inline constexpr char kKeyDelimiter = ':';

// The key with ASCII letters in lower case: the form under which keys are looked up.
std::string FoldKey(std::string_view key);

// Ordinal comparison after upper-casing ASCII letters: <0, 0 or >0.
int CompareKeysIgnoreCase(std::string_view a, std::string_view b) noexcept;
inline bool KeysEqual(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CompareKeysIgnoreCase(a, b) == 0;
}

// The order of sibling keys among a section's children: two integers compare by value, an integer
// comes before any other key, other keys compare ordinally without regard to case. Keys equal by
// value but written differently ("1" and "01") fall back to the ordinal order, so that the order is
// total.
bool ChildKeyLess(std::string_view a, std::string_view b) noexcept;

// The last segment of a path.
std::string_view LastSegment(std::string_view path) noexcept;

}  // namespace tallwick::platform::config
