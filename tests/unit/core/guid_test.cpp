/*
 * Tests Guid parsing and text. TryParse takes only the 36-character hyphenated form in either
 * letter case, and TryParseN only 32 hex digits. Parse throws FormatError where TryParse gives an
 * empty optional, and both text forms are written in lower case. A default Guid is empty, and
 * NewGuid gives distinct non-empty values.
 */
#include "platform/core/guid.h"

#include <gtest/gtest.h>

#include "platform/core/errors.h"

namespace tallwick::platform {
namespace {

TEST(Guid, ParsesHyphenatedFormInEitherCaseAndWritesLowerCase) {
  const auto g = Guid::TryParse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->ToString(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(g->ToStringN(), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
}

TEST(Guid, RefusesEveryOtherForm) {
  // These are the undashed form, braces, 35 characters, '_' for a hyphen, a non-hex letter and a
  // leading space.
  for (const char* bad :
       {"", "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}",
        "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", "0a1b2c3d-4e5f-6071-8293_a4b5c6d7e8f9",
        "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg", " 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f"}) {
    EXPECT_FALSE(Guid::TryParse(bad).has_value()) << bad;
  }
  EXPECT_THROW(Guid::Parse("nope"), FormatError);
}

TEST(Guid, TheNFormIsExactly32HexDigits) {
  // Mixed letter case in one input is accepted.
  const auto g = Guid::TryParseN("0A1B2C3D4E5F60718293a4b5c6d7e8f9");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->ToString(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  for (const char* bad :
       {"", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "{0a1b2c3d4e5f60718293a4b5c6d7e8f}",
        "0a1b2c3d4e5f60718293a4b5c6d7e8f", "0a1b2c3d4e5f60718293a4b5c6d7e8f9a",
        "0a1b2c3d4e5f60718293a4b5c6d7e8fg", " 0a1b2c3d4e5f60718293a4b5c6d7e8f",
        // The bytes next to the digit ranges, and one that is not ASCII.
        "/a1b2c3d4e5f60718293a4b5c6d7e8f9", "0a1b2c3d4e5f:0718293a4b5c6d7e8f9",
        "0a1b2c3d4e5f60718293@4b5c6d7e8f9", "0a1b2c3d4e5f60718293a4b5c6d7e8`9",
        "0a1b2c3d4e5f60718293a4b5c6d7e8G9",
        "0a1b2c3d4e5f6071\xff"
        "293a4b5c6d7e8f9"}) {
    EXPECT_FALSE(Guid::TryParseN(bad).has_value()) << bad;
  }
}

TEST(Guid, EmptyAndNewGuid) {
  EXPECT_TRUE(Guid{}.IsEmpty());
  EXPECT_EQ(Guid{}.ToString(), "00000000-0000-0000-0000-000000000000");
  const Guid a = Guid::NewGuid();
  EXPECT_FALSE(a.IsEmpty());
  EXPECT_NE(a, Guid::NewGuid());
  // Index 14 is the first character of the third group (8 + 1 + 4 + 1); for a random RFC 4122
  // value it holds the version digit 4.
  EXPECT_EQ(a.ToString()[14], '4');
}

}  // namespace
}  // namespace tallwick::platform
