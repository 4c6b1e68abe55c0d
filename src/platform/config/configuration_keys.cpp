/*
 * Folds, compares and orders configuration keys, treating only ASCII letters without regard to
 * case. CompareKeysIgnoreCase underlies both KeysEqual and the text step of ChildKeyLess.
 */
#include "platform/config/configuration_keys.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "platform/core/text.h"

namespace tallwick::platform::config {
namespace {

constexpr char AsciiUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Accepts only a whole string in from_chars' form: "-3" is an integer, but "+3", " 3" and "3a" are
// not.
std::optional<std::int64_t> AsInteger(std::string_view s) noexcept {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string FoldKey(std::string_view key) {
  return AsciiLower(key);
}

int CompareKeysIgnoreCase(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Upper-casing rather than lower-casing decides where punctuation falls: "ab" sorts before
    // "a_b" because 'B' (66) is below '_' (95).
    const auto ca = static_cast<unsigned char>(AsciiUpper(a[i]));
    const auto cb = static_cast<unsigned char>(AsciiUpper(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool ChildKeyLess(std::string_view a, std::string_view b) noexcept {
  const auto ia = AsInteger(a);
  const auto ib = AsInteger(b);
  if (ia && ib && *ia != *ib) return *ia < *ib;
  if (ia.has_value() != ib.has_value()) return ia.has_value();
  // Equal integers also reach this step: "01" and "1" differ at '0' against '1', so "01" comes
  // first.
  const int by_text = CompareKeysIgnoreCase(a, b);
  if (by_text != 0) return by_text < 0;
  return a < b;
}

std::string_view LastSegment(std::string_view path) noexcept {
  const std::size_t at = path.rfind(kKeyDelimiter);
  // A path with no delimiter is its own last segment, and a path ending in ':' gives an empty
  // segment.
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace tallwick::platform::config
