#include "platform/core/hex_text.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallwick::platform {

namespace {

// The two digits of every byte value, "000102...ff".
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    pairs[2 * byte] = kDigits[byte >> 4];
    pairs[2 * byte + 1] = kDigits[byte & 0x0F];
  }
  return pairs;
}();

}  // namespace

void WriteLowerHex(std::span<const std::uint8_t> bytes, char* out) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at once: the high and the low nibble of each byte side by side, then '0'
  // added, and the distance from '9' + 1 to 'a' for the nibbles above 9.
  const __m128i nibble_mask = _mm_set1_epi8(0x0F);
  const auto digits = [](__m128i nibbles) {
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '9' - 1));
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
  };
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i all = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(all, 4), nibble_mask);
    const __m128i low = _mm_and_si128(all, nibble_mask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16),
                     digits(_mm_unpackhi_epi8(high, low)));
  }
#endif
  for (; i < bytes.size(); ++i)
    std::memcpy(out + 2 * i, kHexPairs.data() + 2 * bytes[i], 2);
}

}  // namespace tallwick::platform
