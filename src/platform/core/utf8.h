#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallwick::platform {

// Decodes the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no surrogates, at
// most U+10FFFF) into cp and returns its length, or 0 when the bytes there are not one.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace tallwick::platform
