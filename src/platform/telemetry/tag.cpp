/*
 * Converts view-based TagValues into owning StoredTagValues and compares the two. The comparison
 * relies on both variants listing their alternatives in the same order (text, int64, double,
 * bool), so equal index() means the same kind.
 */
#include "platform/telemetry/tag.h"

#include <type_traits>

namespace tallwick::platform::telemetry {

StoredTagValue ToStored(const TagValue& value) {
  return std::visit(
      [](const auto& v) -> StoredTagValue {
        // Only the text alternative needs an owning copy; the others convert unchanged.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      value.Get());
}

void AssignStored(StoredTagValue& stored, const TagValue& value) {
  const TagValue::Variant& given = value.Get();
  // When `stored` already holds text, assign reuses its buffer instead of allocating a new string.
  if (const auto* text = std::get_if<std::string_view>(&given)) {
    if (auto* existing = std::get_if<std::string>(&stored)) {
      existing->assign(*text);
    } else {
      stored.emplace<std::string>(*text);
    }
  } else if (const auto* integer = std::get_if<std::int64_t>(&given)) {
    stored = *integer;
  } else if (const auto* floating = std::get_if<double>(&given)) {
    stored = *floating;
  } else {
    // Only bool remains, so get_if cannot return null here.
    stored = *std::get_if<bool>(&given);
  }
}

StoredTag StoredTag::From(const Tag& tag) {
  return {TagKey(tag.key), ToStored(tag.value)};
}

bool operator==(const StoredTagValue& stored, const TagValue& value) noexcept {
  // Different kinds never match: the integer 1 and the double 1.0 are unequal.
  if (stored.index() != value.Get().index()) return false;
  switch (stored.index()) {
    case 0:
      return std::get<std::string>(stored) == std::get<std::string_view>(value.Get());
    case 1:
      return std::get<std::int64_t>(stored) == std::get<std::int64_t>(value.Get());
    case 2: {
      // Identity, not arithmetic: NaN names one tag value like any other.
      const double a = std::get<double>(stored);
      const double b = std::get<double>(value.Get());
      // a != a holds only for NaN, so two NaNs compare equal.
      return a == b || (a != a && b != b);
    }
    default:
      return std::get<bool>(stored) == std::get<bool>(value.Get());
  }
}

}  // namespace tallwick::platform::telemetry
