#include "platform/core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tallwick::platform {
namespace {

TEST(Text, CaseMappingIsInvariantAndKeepsInvalidBytes) {
  struct Case {
    std::string in, lower, upper;
  };
  for (const Case& c : {Case{"Shop.Example", "shop.example", "SHOP.EXAMPLE"},
                        Case{"BÜCHER.ÄÖ", "bücher.äö", "BÜCHER.ÄÖ"}, Case{"get", "get", "GET"},
                        Case{"ΣΑΣ", "σασ", "ΣΑΣ"},
                        Case{"a\xff"
                             "B",
                             "a\xff"
                             "b",
                             "A\xff"
                             "B"},
                        Case{"", "", ""}}) {
    EXPECT_EQ(ToLowerInvariant(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpperInvariant(c.in), c.upper) << c.in;
  }
}

TEST(Text, AsciiCaseTouchesOnlyAsciiLetters) {
  struct Case {
    std::string in, lower;
  };
  // '@' and '[' stand next to 'A' and 'Z', '`' and '{' next to 'a' and 'z'; U+00C4 and U+00DC
  // (UTF-8 C3 84, C3 9C) and a byte that is no UTF-8 stay as they are.
  for (const Case& c :
       {Case{"Content-TYPE", "content-type"}, Case{"@AZ[`az{", "@az[`az{"},
        Case{"\xC3\x84-\xC3\x9C-\xFF-X", "\xC3\x84-\xC3\x9C-\xFF-x"}, Case{"", ""}}) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_TRUE(EqualsIgnoreCase(c.in, c.lower)) << c.in;
    EXPECT_TRUE(StartsWithIgnoreCase(c.in, c.lower.substr(0, c.lower.size() / 2))) << c.in;
  }
  struct Pair {
    std::string_view a, b;
    bool equal;
  };
  for (const Pair& p :
       {Pair{"Keep-Alive", "keep-alive", true}, Pair{"@", "`", false}, Pair{"[", "{", false},
        Pair{"\xC3\x84", "\xC3\xA4", false}, Pair{"abc", "abcd", false}, Pair{"", "", true}}) {
    EXPECT_EQ(EqualsIgnoreCase(p.a, p.b), p.equal) << p.a << " / " << p.b;
  }
  EXPECT_FALSE(StartsWithIgnoreCase("/.well", "/.WELL-known"));
  static_assert(AsciiLower('Q') == 'q' && AsciiLower('q') == 'q' && AsciiLower('\xC4') == '\xC4');
}

TEST(Text, WhiteSpaceIsUnicodeWhiteSpace) {
  // Every white-space character, and the neighbours that are not.
  for (const char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                           0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (const char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x200B,
                           0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF}) {
    EXPECT_FALSE(IsWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Text, TrimWhiteSpaceAndIsBlankWorkOnUtf8) {
  struct Case {
    std::string in, trimmed;
  };
  for (const Case& c : {
           Case{" \t a b \r\n", "a b"},
           Case{"   ", ""},
           Case{"", ""},
           // U+00A0, U+2003 and U+3000 around a name; U+0085 and U+2028 at the ends.
           Case{"\xC2\xA0"
                "a.example\xC2\xA0",
                "a.example"},
           Case{"\xE2\x80\x83\xE3\x80\x80"
                "a b\xE3\x80\x80",
                "a b"},
           Case{"\xC2\x85x\xE2\x80\xA8", "x"},
           // Inner white space stays; so do a zero-width space, a byte-order mark, a lone
           // continuation byte and a truncated sequence.
           Case{"a\xC2\xA0"
                "b",
                "a\xC2\xA0"
                "b"},
           Case{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
           Case{"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
           Case{"\xA0x\xA0", "\xA0x\xA0"},
           Case{"x \xE3\x80", "x \xE3\x80"},
       }) {
    EXPECT_EQ(TrimWhiteSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(IsBlank(c.in), c.trimmed.empty()) << c.in;
  }
  EXPECT_TRUE(IsBlank(std::optional<std::string>()));
  EXPECT_TRUE(IsBlank(std::optional<std::string>("\xE1\x9A\x80")));
  EXPECT_FALSE(IsBlank(std::optional<std::string>("-")));
}

TEST(Text, SkipsOnlyALeadingByteOrderMark) {
  EXPECT_EQ(SkipUtf8ByteOrderMark("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(SkipUtf8ByteOrderMark("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
  EXPECT_EQ(SkipUtf8ByteOrderMark("\xEF\xBB"), "\xEF\xBB");
}

}  // namespace
}  // namespace tallwick::platform
