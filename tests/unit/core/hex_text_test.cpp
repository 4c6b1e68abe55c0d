/*
 * Tests WriteLowerHex, which writes two lowercase hex characters per byte into a caller's buffer,
 * against snprintf with "%02x".
 */
#include "platform/core/hex_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using tallwick::platform::WriteLowerHex;

// Lengths on both sides of the 16-byte blocks, every byte value passing through each position.
TEST(HexText, EveryByteAtEveryPositionOfBlocksAndTails) {
  for (const std::size_t length : {0u, 1u, 8u, 15u, 16u, 17u, 24u, 31u, 32u, 33u}) {
    for (unsigned shift = 0; shift < 256; ++shift) {
      std::vector<std::uint8_t> bytes(length);
      std::string expected;
      for (std::size_t i = 0; i < length; ++i) {
        // 37 is odd, so over the 256 shifts each position takes every byte value once.
        bytes[i] = static_cast<std::uint8_t>((i * 37 + shift) & 0xFF);
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        expected += pair;
      }
      // One extra '#' past the 2 * length characters catches any write beyond the end.
      std::string text(2 * length + 1, '#');
      WriteLowerHex(bytes, text.data());
      EXPECT_EQ(text.back(), '#') << "wrote past the end, length " << length;
      text.pop_back();
      EXPECT_EQ(text, expected) << "length " << length << ", shift " << shift;
    }
  }
}

}  // namespace
