#pragma once

// Tags (attributes) attached to measurements and spans. A Tag only views its key and text: it is
// built on the caller's stack for one call. A StoredTag owns them.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tallwick::platform::telemetry {

class TagValue {
 public:
  using Variant = std::variant<std::string_view, std::int64_t, double, bool>;

  TagValue(std::string_view value) noexcept : value_(value) {}
  TagValue(const char* value) noexcept : value_(std::string_view(value)) {}
  TagValue(const std::string& value) noexcept : value_(std::string_view(value)) {}
  template <std::integral Integer>
  requires(!std::same_as<Integer, bool>) TagValue(Integer value)
  noexcept : value_(static_cast<std::int64_t>(value)) {}
  template <std::floating_point Floating>
  TagValue(Floating value) noexcept : value_(static_cast<double>(value)) {}
  TagValue(bool value) noexcept : value_(value) {}

  const Variant& Get() const noexcept { return value_; }

 private:
  Variant value_;
};

struct Tag {
  std::string_view key;
  TagValue value;
};

using StoredTagValue = std::variant<std::string, std::int64_t, double, bool>;

struct StoredTag {
  std::string key;
  StoredTagValue value;

  static StoredTag From(const Tag& tag);
  friend bool operator==(const StoredTag&, const StoredTag&) = default;
};

StoredTagValue ToStored(const TagValue& value);
// Same type and value; two NaN doubles count as equal.
bool operator==(const StoredTagValue& stored, const TagValue& value) noexcept;

}  // namespace tallwick::platform::telemetry
