/*
 * Decodes one well-formed UTF-8 sequence to a code point, and encodes one code point as UTF-8; the
 * text and encoding code uses both for every non-ASCII character.
 */
#include "platform/core/utf8.h"

namespace tallwick::platform {

std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  // The caller must pass i < s.size(), since s[i] is read without a bounds check.
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // 0xC0 and 0xC1 are excluded because they can only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF && cont(1)) {
    cp = (static_cast<char32_t>(b & 0x1F) << 6) | bits(1);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    cp = (static_cast<char32_t>(b & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // Rejects overlong forms (E0 80 80 gives 0) and surrogates (ED A0 80 gives U+D800).
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (static_cast<char32_t>(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    // F4 90 80 80 decodes to 0x110000 and is rejected, as are overlong forms below 0x10000.
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

// The range of the code point picks the length: U+00E9 gives C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tallwick::platform
