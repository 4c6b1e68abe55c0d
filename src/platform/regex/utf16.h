#pragma once

// Private to this folder: UTF-16 code units, in which ECMAScript counts pattern positions.

#include <string>

namespace tallwick::platform::regex::detail {

inline bool IsLeadSurrogate(char32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
inline bool IsTrailSurrogate(char32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}
inline char32_t CombineSurrogates(char32_t lead, char32_t trail) {
  return 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00);
}
inline void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  }
}

}  // namespace tallwick::platform::regex::detail
