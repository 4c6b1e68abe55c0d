#pragma once

// Character classes and case handling of HTTP field names, inline: they run for every field of
// every message, and the C library's locale-aware functions cost a call per character.

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/core/text.h"

namespace tallwick::platform::http {

// HTTP's case rules are ASCII's.
using platform::AsciiLower;
using platform::EqualsIgnoreCase;

namespace detail {
// RFC 9110 token characters.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c)
    table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) {
    table[static_cast<std::size_t>(c)] = true;
    table[static_cast<std::size_t>(c - 'a' + 'A')] = true;
  }
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();
}  // namespace detail

constexpr bool IsTokenChar(char c) noexcept {
  return detail::kTokenChars[static_cast<unsigned char>(c)];
}

// A non-empty run of token characters (a method or a field name).
constexpr bool IsToken(std::string_view text) noexcept {
  if (text.empty()) return false;
  bool valid = true;
  for (const char c : text)
    valid &= IsTokenChar(c);
  return valid;
}

// Without the optional white space (spaces and tabs) around a field value or list item.
constexpr std::string_view TrimOws(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// A field value that cannot end the line it stands on or smuggle another: no CR, LF or NUL.
constexpr bool IsSafeFieldValue(std::string_view text) noexcept {
  bool clean = true;
  for (const char c : text)
    clean &= c != '\r' && c != '\n' && c != '\0';
  return clean;
}

// Whether a comma-separated field value (Connection, Upgrade, TE...) lists `token`, compared
// without regard to case.
constexpr bool ListContainsToken(std::string_view list, std::string_view token) noexcept {
  for (;;) {
    const std::size_t comma = list.find(',');
    if (EqualsIgnoreCase(TrimOws(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace tallwick::platform::http
