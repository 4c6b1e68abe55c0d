/*
 * Tests FindTextEncoding and DecodeToUtf8. FindTextEncoding maps a charset name or alias to a
 * TextEncoding without regard to case, and gives nullopt for unsupported names. DecodeToUtf8 turns
 * bytes in UTF-8, ASCII or Latin-1 into UTF-8 text.
 */
#include "platform/core/text_encoding.h"

#include <gtest/gtest.h>

namespace tallwick::platform {
namespace {

TEST(TextEncoding, CharsetNamesAndAliasesWithoutRegardToCase) {
  const struct {
    const char* name;
    std::optional<TextEncoding> encoding;
  } cases[] = {
      {"utf-8", TextEncoding::Utf8},
      {"UTF-8", TextEncoding::Utf8},
      {"utf8", TextEncoding::Utf8},
      {"us-ascii", TextEncoding::Ascii},
      {"US-ASCII", TextEncoding::Ascii},
      {"ascii", TextEncoding::Ascii},
      {"ISO-8859-1", TextEncoding::Latin1},
      {"iso_8859-1:1987", TextEncoding::Latin1},
      {"latin1", TextEncoding::Latin1},
      {"Latin1", TextEncoding::Latin1},
      {"utf-16", std::nullopt},
      {"windows-1252", std::nullopt},
      {"iso-8859-15", std::nullopt},
      {"", std::nullopt},
      {"utf-8 ", std::nullopt},
  };
  // "utf-8 " is refused, so names are not trimmed before the lookup.
  for (const auto& c : cases)
    EXPECT_EQ(FindTextEncoding(c.name), c.encoding) << c.name;
}

TEST(TextEncoding, DecodesToUtf8) {
  const struct {
    std::string_view bytes;
    TextEncoding encoding;
    std::string_view utf8;
  } cases[] = {
      {"key.Auth-123_~", TextEncoding::Utf8, "key.Auth-123_~"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", TextEncoding::Utf8, "caf\xC3\xA9 \xF0\x9F\x94\x91"},
      {"\xEF\xBB\xBF"
       "abc",
       TextEncoding::Utf8, "abc"},  // the byte-order mark goes
      {"a\xFF"
       "b\xC3",
       TextEncoding::Utf8,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"\xED\xA0\x80", TextEncoding::Utf8, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"caf\xE9 \xA3\xFF", TextEncoding::Latin1, "caf\xC3\xA9 \xC2\xA3\xC3\xBF"},
      {"\xEF\xBB\xBF", TextEncoding::Latin1, "\xC3\xAF\xC2\xBB\xC2\xBF"},  // only text in Latin-1
      {"a\xE9z", TextEncoding::Ascii, "a\xEF\xBF\xBDz"},
      {std::string_view("a\0b", 3), TextEncoding::Ascii, std::string_view("a\0b", 3)},
  };
  // A leading byte-order mark is dropped only when decoding as UTF-8; as Latin-1 those bytes are
  // text. Invalid or cut-off UTF-8 and non-ASCII bytes under ASCII become the same three-byte
  // replacement, one per bad byte for the encoded surrogate. An embedded NUL is kept.
  // PrintToString shows the input with its bytes escaped.
  for (const auto& c : cases)
    EXPECT_EQ(DecodeToUtf8(c.bytes, c.encoding), c.utf8) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace tallwick::platform
