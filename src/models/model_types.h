#pragma once

// Value kinds shared by the controller's wire models.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/date_time_offset.h"
#include "platform/core/guid.h"

namespace tallwick::models {

using platform::DateTimeOffset;
using platform::Guid;

// Text as the controller sends it: declared non-null in most places, but a JSON null is
// accepted on read and leaves the member without a value, so every text may be absent.
using Text = std::optional<std::string>;

// Text with a fixed default that need not fit std::string's inline buffer: until assigned, the
// member reads as one shared copy of `Default`, so a default-constructed model allocates nothing.
// It reads like Text; assigning any Text, an absent one included, replaces the default.
template <const std::string_view& Default>
class DefaultedText {
 public:
  DefaultedText() noexcept = default;
  DefaultedText(Text value) : value_(std::move(value)), assigned_(true) {}

  DefaultedText& operator=(Text value) {
    value_ = std::move(value);
    assigned_ = true;
    return *this;
  }

  const Text& Value() const noexcept { return assigned_ ? value_ : Shared(); }
  operator const Text&() const noexcept { return Value(); }
  bool has_value() const noexcept { return Value().has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& operator*() const noexcept { return *Value(); }
  const std::string* operator->() const noexcept { return &*Value(); }
  std::string value_or(std::string fallback) const {
    return has_value() ? **this : std::move(fallback);
  }

  friend bool operator==(const DefaultedText& a, const DefaultedText& b) {
    return a.Value() == b.Value();
  }
  friend bool operator==(const DefaultedText& a, const Text& b) { return a.Value() == b; }

 private:
  static const Text& Shared() {
    static const Text text{std::string(Default)};
    return text;
  }

  Text value_;
  bool assigned_ = false;
};

// A list member: absent when the JSON says null; elements may be null as well.
template <class T>
using List = std::optional<std::vector<std::optional<T>>>;

// An empty (present) list, the default of most list members.
template <class T>
List<T> EmptyList() {
  return std::vector<std::optional<T>>{};
}

}  // namespace tallwick::models
