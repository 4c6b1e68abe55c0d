#pragma once

// Tags (attributes) attached to measurements and spans. A Tag only views its key and text: it is
// built on the caller's stack for one call. A StoredTag owns them, except a key whose text is
// known at compile time (a string literal, a constexpr name): that one is kept as a view, since
// it lives as long as the program.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tallwick::platform::telemetry {

namespace detail {
// Whether `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF). Run on keys known at compile time, which exporters then write without a check.
constexpr bool IsWellFormedUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code_point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code_point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code_point = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < least || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Never defined: a consteval constructor that calls it does not compile.
void CompileTimeKeyIsNotUtf8();

consteval std::string_view CheckedKeyText(std::string_view text) {
  if (!IsWellFormedUtf8(text)) CompileTimeKeyIsNotUtf8();
  return text;
}
}  // namespace detail

// A key known at compile time. Its constructors are consteval: what they are given is a constant
// expression, whose text has static storage; text that is not UTF-8 does not compile.
class TagName {
 public:
  constexpr TagName() noexcept = default;
  template <std::size_t N>
  consteval TagName(const char (&text)[N]) noexcept
      : text_(detail::CheckedKeyText(std::string_view(text, N - 1))) {}
  consteval TagName(std::string_view text) noexcept : text_(detail::CheckedKeyText(text)) {}

  constexpr std::string_view View() const noexcept { return text_; }
  constexpr operator std::string_view() const noexcept { return text_; }

 private:
  std::string_view text_;
};

namespace detail {
// Text given at run time: anything a string_view is made from, but not a string literal (an
// array), which is taken as a TagName.
template <typename T>
concept RuntimeKeyText = std::is_convertible_v<const T&, std::string_view> && !std::is_array_v<T> &&
                         !std::same_as<T, TagName>;
}  // namespace detail

// A key for one call: a TagName or text given at run time.
class TagKeyView {
 public:
  constexpr TagKeyView() noexcept = default;
  template <std::size_t N>
  consteval TagKeyView(const char (&text)[N]) noexcept
      : text_(detail::CheckedKeyText(std::string_view(text, N - 1))), static_(true) {}
  constexpr TagKeyView(TagName name) noexcept : text_(name.View()), static_(true) {}
  template <detail::RuntimeKeyText T>
  TagKeyView(const T& text) noexcept : text_(std::string_view(text)) {}

  constexpr std::string_view View() const noexcept { return text_; }
  constexpr operator std::string_view() const noexcept { return text_; }
  // Whether the text lives as long as the program (and is valid UTF-8).
  constexpr bool IsStatic() const noexcept { return static_; }

 private:
  std::string_view text_;
  bool static_ = false;
};

// A stored key: a view of a TagName's text, or its own copy of text given at run time.
class TagKey {
 public:
  TagKey() = default;
  TagKey(TagName name) noexcept : static_(name.View()) {}
  TagKey(TagKeyView key) {
    if (key.IsStatic()) {
      static_ = key.View();
    } else {
      owned_.assign(key.View());
    }
  }
  TagKey(std::string&& text) noexcept : owned_(std::move(text)) {}
  // Copied, string literals included: a stored key is made where a view would not be checked.
  template <typename T>
  requires std::is_convertible_v<const T&, std::string_view> &&
      (!std::same_as<T, TagName>)&&(!std::same_as<T, TagKeyView>)TagKey(const T& text)
      : owned_(std::string_view(text)) {}

  std::string_view View() const noexcept { return static_.data() ? static_ : owned_; }
  operator std::string_view() const noexcept { return View(); }
  // A TagName's text, viewed: it lives as long as the program and is valid UTF-8.
  bool IsStatic() const noexcept { return static_.data() != nullptr; }
  bool empty() const noexcept { return View().empty(); }
  std::size_t size() const noexcept { return View().size(); }

 private:
  std::string owned_;
  std::string_view static_;
};

namespace detail {
template <typename T>
concept TagKeyType =
    std::same_as<T, TagKey> || std::same_as<T, TagKeyView> || std::same_as<T, TagName>;
template <typename A, typename B>
concept TagKeyComparison = (TagKeyType<A> || TagKeyType<B>)&&std::is_convertible_v<
    const A&, std::string_view>&& std::is_convertible_v<const B&, std::string_view>;
}  // namespace detail

// Keys compare by their text, with each other and with strings.
template <typename A, typename B>
requires detail::TagKeyComparison<A, B>
bool operator==(const A& a, const B& b) noexcept {
  return std::string_view(a) == std::string_view(b);
}
template <typename A, typename B>
requires detail::TagKeyComparison<A, B> std::strong_ordering operator<=>(const A& a,
                                                                         const B& b) noexcept {
  return std::string_view(a) <=> std::string_view(b);
}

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
  TagKeyView key;
  TagValue value;
};

using StoredTagValue = std::variant<std::string, std::int64_t, double, bool>;

struct StoredTag {
  TagKey key;
  StoredTagValue value;

  static StoredTag From(const Tag& tag);
  friend bool operator==(const StoredTag& a, const StoredTag& b) {
    return a.key == b.key && a.value == b.value;
  }
};

StoredTagValue ToStored(const TagValue& value);
// Sets `stored` to `value` in place (a text reuses the room of the text it replaces).
void AssignStored(StoredTagValue& stored, const TagValue& value);
// Same type and value; two NaN doubles count as equal.
bool operator==(const StoredTagValue& stored, const TagValue& value) noexcept;

}  // namespace tallwick::platform::telemetry
