/*
 * These tests check HostNameValidator::IsBoundedWildcard through tables of patterns. A pattern
 * passes only when it is "*." followed by at least two labels, with one trailing dot allowed. Each
 * label must start with a letter, a digit or a character at or above U+00A0, may contain '-' and
 * '_' after that, and must fit within 63 characters by an estimate. Anything a lenient IPv4 parser
 * would read as an address is refused. ExpectAll runs each row and prints the pattern and the
 * reason for any row that fails.
 */
#include "models/host_name_validator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallwick::models::validation {
namespace {

// One table row; why is printed only when the row fails.
struct Case {
  std::string pattern;
  bool expected;
  const char* why;
};

// EXPECT_EQ rather than ASSERT_EQ, so every failing row in a table is reported, not just the
// first.
void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(HostNameValidator::IsBoundedWildcard(c.pattern), c.expected)
        << '"' << c.pattern << "\": " << c.why;
  }
}

// Builds the long labels used by the length-limit rows.
std::string Repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// An absent pattern is refused rather than thrown on.
TEST(HostNameValidator, AbsentPatternIsFalse) {
  EXPECT_FALSE(HostNameValidator::IsBoundedWildcard(std::nullopt));
}

// The star may appear only once, as the leading "*.". At least two non-empty labels must follow
// it.
TEST(HostNameValidator, ShapeOfTheWildcard) {
  ExpectAll({
      {"*.example.com", true, "two ASCII labels"},
      {"*.a.b.example.com", true, "more labels"},
      {"*.example.com.", true, "one trailing dot"},
      {"*.Example.COM", true, "letters of either case"},
      {"", false, "empty"},
      {"*", false, "a lone star"},
      {"*.", false, "nothing after the prefix"},
      {"*.com", false, "a single label"},
      {"example.com", false, "no wildcard"},
      {"a.example.com", false, "no wildcard"},
      {"*example.com", false, "no dot after the star"},
      {".*.example.com", false, "prefix not at the start"},
      {"**.example.com", false, "prefix is not \"*.\""},
      {"*.*.example.com", false, "second star"},
      {"*.exa*mple.com", false, "star inside a label"},
      {"*.example.com*", false, "star at the end"},
  });
}

// A rest of two to four numeric parts is refused when its values fit the lenient IPv4 ranges. Each
// part may be decimal, octal with a leading 0, or hex with 0x. Leading parts may be at most 255,
// and the last part may fill the remaining bytes: at most 255 with four parts, 65535 with three,
// 16777215 with two. An out-of-range value, a fifth part, a non-octal "09", a bare "0x" or a
// trailing empty part leaves an ordinary name, which is accepted.
TEST(HostNameValidator, Ipv4AddressesInAnyLenientFormAreNoNames) {
  ExpectAll({
      {"*.10.0.0.1", false, "four decimal parts"},
      {"*.10.1", false, "two parts"},
      {"*.1.2.65535", false, "three parts, last below 2^16"},
      {"*.127.16777215", false, "two parts, last below 2^24"},
      {"*.0x7f.0x0.0x0.0x1", false, "hexadecimal parts"},
      {"*.0X7F.1", false, "hexadecimal with 0X"},
      {"*.010.0.0.01", false, "octal parts"},
      {"*.1.2.3.0377", false, "octal 0377 is 255"},
      {"*.1.2.3.0xff", false, "hexadecimal 0xff is 255"},
      {"*.1.2.3.0x100", true, "hexadecimal 0x100 is 256"},
      {"*.1.2.3.4.5", true, "five numeric parts are no address"},
      {"*.256.0.0.1", true, "a leading part above 255"},
      {"*.1.2.3.256", true, "last of four parts above 255"},
      {"*.1.2.65536", true, "last of three parts above 2^16 - 1"},
      {"*.1.16777216", true, "last of two parts above 2^24 - 1"},
      {"*.09.1.1.1", true, "9 is no octal digit"},
      {"*.0x.1", true, "0x without digits"},
      {"*.1.2.3.4.", true, "a trailing dot leaves an empty part"},
  });
}

// '_' and '-' are allowed inside a label and at its end but not as its first character. Empty
// labels, a second trailing dot, white space and URL punctuation are all refused.
TEST(HostNameValidator, AsciiCharactersAndLabels) {
  ExpectAll({
      {"*.my_host.example.com", true, "'_' inside a label"},
      {"*.host-.example.com", true, "label ending in '-'"},
      {"*.a-b_c.example", true, "'-' and '_' after the first character"},
      {"*.example..com", false, "two dots in a row"},
      {"*..example.com", false, "rest starts with a dot"},
      {"*.example.com..", false, "two trailing dots"},
      {"*.-host.example.com", false, "label starting with '-'"},
      {"*._host.example.com", false, "label starting with '_'"},
      {"*.ho st.example.com", false, "space"},
      {"*.host:443.example", false, "colon"},
      {"*.exa%41mple.com", false, "percent"},
      {"*.host/path.example", false, "slash"},
      {"*.[v6].example", false, "bracket"},
      {"*.example.com\t", false, "tab"},
  });
}

// The limit applies per label: five 63-character labels pass even though the whole name is over
// 300 characters.
TEST(HostNameValidator, LabelLengthLimit) {
  ExpectAll({
      {"*." + Repeat('a', 63) + ".com", true, "63 ASCII characters"},
      {"*." + Repeat('a', 64) + ".com", false, "64 ASCII characters"},
      {"*.example." + Repeat('b', 63), true, "63 in the last label"},
      {"*.example." + Repeat('b', 64), false, "64 in the last label"},
      {"*." + Repeat('c', 63) + "." + Repeat('d', 63) + "." + Repeat('e', 63) + "." +
           Repeat('f', 63) + "." + Repeat('g', 63),
       true, "no limit on the total length"},
  });
}

// Non-ASCII characters from U+00A0 on are allowed, while the C1 controls U+0080 to U+009F are
// refused anywhere in a label. Three Unicode full stops separate labels like '.'. Malformed UTF-8
// is refused.
TEST(HostNameValidator, NonAsciiNames) {
  const std::string u_umlaut = "\xC3\xBC";              // U+00FC, not above U+00FF
  const std::string a_macron = "\xC4\x81";              // U+0101
  const std::string emoji = "\xF0\x9F\x98\x80";         // U+1F600, two UTF-16 code units
  const std::string ideographic_stop = "\xE3\x80\x82";  // U+3002
  const std::string fullwidth_stop = "\xEF\xBC\x8E";    // U+FF0E
  const std::string halfwidth_stop = "\xEF\xBD\xA1";    // U+FF61
  // In the length rows, ü is one UTF-16 unit not above U+00FF. ā is one unit above it and adds one
  // more, and the emoji's two units each add one, so each pair of rows sits exactly at 63 and 64.
  // A rest with only Unicode stops and no ASCII dot is still refused.
  ExpectAll({
      {"*.b" + u_umlaut + "cher.example", true, "Latin-1 letter"},
      {"*.\xE4\xBE\x8B\xE3\x81\x88.jp", true, "CJK label"},
      {"*." + u_umlaut + "x.example", true, "label starting at or above U+00A0"},
      {"*.\xC2\xA0x.example", true, "label starting with U+00A0"},
      {"*.a\xC2\x85z.example", false, "C1 control U+0085"},
      {"*.a\xC2\x9Fz.example", false, "C1 control U+009F"},
      {"*.\xC2\x9Fz.example", false, "C1 control starting a label"},
      {"*.a" + ideographic_stop + "b" + u_umlaut + ".jp", true, "U+3002 separates labels"},
      {"*.a" + fullwidth_stop + "b.jp", true, "U+FF0E separates labels"},
      {"*.a" + halfwidth_stop + "b.jp", true, "U+FF61 separates labels"},
      {"*.a" + ideographic_stop + ideographic_stop + "b.jp", false, "empty label between stops"},
      {"*.a" + ideographic_stop + "b", false, "no ASCII dot in the rest"},
      {"*.example.jp" + ideographic_stop, true, "one trailing U+3002"},
      // Length estimate: code units + 4 + one per code unit above U+00FF.
      {"*." + u_umlaut + Repeat('a', 58) + ".com", true, "59 + 4 = 63"},
      {"*." + u_umlaut + Repeat('a', 59) + ".com", false, "60 + 4 = 64"},
      {"*." + a_macron + Repeat('a', 57) + ".com", true, "58 + 4 + 1 = 63"},
      {"*." + a_macron + Repeat('a', 58) + ".com", false, "59 + 4 + 1 = 64"},
      {"*." + emoji + Repeat('a', 55) + ".com", true, "57 + 4 + 2 = 63"},
      {"*." + emoji + Repeat('a', 56) + ".com", false, "58 + 4 + 2 = 64"},
      {"*." + Repeat('a', 60) + ".b" + u_umlaut, true, "the estimate applies per label"},
      {"*.b\xC3.example", false, "truncated UTF-8"},
      {"*.b\xC0\xBC.example", false, "overlong UTF-8"},
      {"*.b\xED\xA0\x80.example", false, "encoded surrogate"},
  });
}

}  // namespace
}  // namespace tallwick::models::validation
