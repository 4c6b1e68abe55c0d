#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

namespace tallwick::platform::crypto {
namespace {

TEST(Sha256, KnownDigestsAsUpperCaseHex) {
  struct Case {
    std::string_view input;
    const char* hex;
  };
  for (const Case& c : {
           Case{"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
           Case{"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
       }) {
    EXPECT_EQ(Sha256Hex(AsBytes(c.input)), c.hex) << c.input;
  }
  EXPECT_EQ(Sha256(AsBytes("abc"))[0], 0xBA);
}

TEST(Sha256, HexUsesTwoUpperCaseDigitsPerByte) {
  EXPECT_EQ(ToHexUpper(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000FA0FF");
  EXPECT_EQ(ToHexUpper(Bytes{}), "");
}

}  // namespace
}  // namespace tallwick::platform::crypto
