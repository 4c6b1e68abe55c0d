/*
 * Checks the pull-style JSON reader: a table of texts it must accept or refuse, the nesting limit,
 * the line and byte position in error messages, unescaping of strings when read, the range checks
 * of the integer and double accessors, and skipping of whole values. Walk drives Read to the end
 * of a document and turns either the token sequence or the thrown JsonError into one string. The
 * validity table then looks only at whether that string starts with "error:".
 */
#include "platform/json/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallwick::platform::json {
namespace {

// Walks the whole document and returns the token types, or the error text.
std::string Walk(std::string_view text) {
  // Read returns false at the end of the document, while malformed input surfaces as the caught
  // JsonError, so Walk's result tells the two apart.
  try {
    JsonReader r(text);
    std::string seen;
    while (r.Read())
      seen += std::to_string(static_cast<int>(r.TokenType())) + " ";
    return seen;
  } catch (const JsonError& e) {
    return std::string("error: ") + e.what();
  }
}

struct ValidityCase {
  std::string text;
  bool valid;
};

class Validity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(Validity, AcceptsExactlyRfc8259) {
  const auto& c = GetParam();
  const std::string result = Walk(c.text);
  // rfind with start position 0 can only match at the beginning, so this is a prefix test: a case
  // counts as valid when its result does not begin with "error:".
  EXPECT_EQ(result.rfind("error:", 0) != 0, c.valid) << c.text << " -> " << result;
}

// Accepted cases include surrounding whitespace, a leading byte order mark, a surrogate pair
// escape and raw multi-byte UTF-8. Refused cases cover trailing commas, comments, leading zeros,
// bare fraction points, signs and special words, truncated literals, unpaired or reversed
// surrogate escapes, malformed UTF-8 bytes, raw control characters in strings, mismatched brackets
// and a second value after the first.
INSTANTIATE_TEST_SUITE_P(
    Table, Validity,
    ::testing::Values(
        ValidityCase{"{}", true}, ValidityCase{"[]", true}, ValidityCase{" \t\r\n{ } \n", true},
        ValidityCase{"0", true}, ValidityCase{"-0.5e+10", true},
        ValidityCase{"\"a\\u00e9\\n\"", true},
        ValidityCase{"{\"a\":[1,{\"b\":null}],\"c\":true}", true},
        ValidityCase{"\"\\ud83d\\ude00\"", true},
        ValidityCase{"\"\xc3\xa9\xf0\x9f\x98\x80\"", true}, ValidityCase{"\xEF\xBB\xBF{}", true},
        // refused
        ValidityCase{"", false}, ValidityCase{"   ", false}, ValidityCase{"{", false},
        ValidityCase{"{\"a\":1,}", false}, ValidityCase{"[1,]", false},
        ValidityCase{"[1 2]", false}, ValidityCase{"{\"a\" 1}", false},
        ValidityCase{"{a:1}", false}, ValidityCase{"{} {}", false}, ValidityCase{"{}x", false},
        ValidityCase{"/* c */ {}", false}, ValidityCase{"{} // c", false},
        ValidityCase{"01", false}, ValidityCase{"1.", false}, ValidityCase{".5", false},
        ValidityCase{"+1", false}, ValidityCase{"1e", false}, ValidityCase{"NaN", false},
        ValidityCase{"Infinity", false}, ValidityCase{"tru", false}, ValidityCase{"nulll", false},
        ValidityCase{"'a'", false}, ValidityCase{"\"a\tb\"", false}, ValidityCase{"\"\\x\"", false},
        ValidityCase{"\"\\u12\"", false}, ValidityCase{"\"\\ud800\"", false},
        ValidityCase{"\"\\udc00\\ud800\"", false}, ValidityCase{"\"\xc3\"", false},
        ValidityCase{"\"\xc0\xaf\"", false}, ValidityCase{"\"\xed\xa0\x80\"", false},
        ValidityCase{"\"\xf4\x90\x80\x80\"", false}, ValidityCase{"[}", false},
        ValidityCase{"{]", false}, ValidityCase{"\"abc", false}, ValidityCase{"[1,2", false},
        ValidityCase{"1 2", false}));

// Builds depth opening brackets followed by as many closing ones, e.g. Nested(2) is "[[]]".
std::string Nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Sixty-four nested arrays read without error and sixty-five fail, so the 65th opening bracket is
// the first one refused, with the limit named in the message.
TEST(JsonReader, DepthIsBoundedAtSixtyFour) {
  EXPECT_EQ(Walk(Nested(64)).rfind("error:", 0), std::string::npos);
  EXPECT_NE(Walk(Nested(65)).find("maximum configured depth of 64"), std::string::npos);
}

TEST(JsonReader, ErrorsNameLineAndBytePosition) {
  try {
    // The bad literal is on the third line, so LineNumber is zero-based; in "  \"b\": tru" the
    // bytes 7 to 9 hold tru, and position 10, just past it, is where the reader finds the literal
    // incomplete.
    JsonReader r("{\n  \"a\": 1,\n  \"b\": tru\n}");
    while (r.Read()) {
    }
    // Reached only if the reader accepted the text.
    FAIL() << "no error";
  } catch (const JsonError& e) {
    EXPECT_EQ(e.LineNumber(), 2);
    EXPECT_EQ(e.BytePositionInLine(), 10);
    EXPECT_NE(std::string(e.what()).find("LineNumber: 2 | BytePositionInLine: 10."),
              std::string::npos);
  }
}

TEST(JsonReader, StringsAreUnescapedOnDemand) {
  JsonReader r(R"({"k\u0065y":"a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  r.ReadNext();
  r.ReadNext();
  ASSERT_EQ(r.TokenType(), JsonTokenType::PropertyName);
  // ValueIsEscaped reports that the raw token held escapes, while GetString returns the text with
  // them resolved.
  EXPECT_TRUE(r.ValueIsEscaped());
  EXPECT_EQ(r.GetString(), "key");
  // ValueTextEquals compares against the unescaped text and ignores case only when asked.
  EXPECT_TRUE(r.ValueTextEquals("KEY", /*ignore_case=*/true));
  EXPECT_FALSE(r.ValueTextEquals("KEY"));
  r.ReadNext();
  // The surrogate pair escape comes out as one four-byte UTF-8 sequence, and \/ as a plain slash.
  EXPECT_EQ(r.GetString(), "a\"b\\c/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonReader, IntegerAccessorsRefuseFractionsExponentsAndOverflow) {
  struct Case {
    const char* text;
    bool int32_ok;
    bool int64_ok;
  };
  // Boundary cases: the int32 maximum and minimum, one past the int32 maximum, the int64 maximum
  // and one past it; "-0" fits both, and a fraction point or exponent is refused even when the
  // value is whole, as in 1.0 or 1e2.
  for (const Case& c : {Case{"2147483647", true, true}, Case{"-2147483648", true, true},
                        Case{"2147483648", false, true}, Case{"9223372036854775807", false, true},
                        Case{"9223372036854775808", false, false}, Case{"1.0", false, false},
                        Case{"1e2", false, false}, Case{"-0", true, true}}) {
    JsonReader r(c.text);
    r.ReadNext();
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    EXPECT_EQ(r.TryGetInt32(i32), c.int32_ok) << c.text;
    EXPECT_EQ(r.TryGetInt64(i64), c.int64_ok) << c.text;
  }
  // A double that overflows the range is refused, while one that underflows is accepted and reads
  // as zero.
  JsonReader big("1e400");
  big.ReadNext();
  double d = 0;
  EXPECT_FALSE(big.TryGetDouble(d));
  JsonReader tiny("1e-400");
  tiny.ReadNext();
  EXPECT_TRUE(tiny.TryGetDouble(d));
  EXPECT_EQ(d, 0.0);
}

TEST(JsonReader, SkipPassesOverWholeValues) {
  // Skip is called while the reader is on the property name "skip" and passes over its whole
  // object value, nested arrays and objects included, so the next ReadNext yields the following
  // property name.
  JsonReader r(R"({"skip":{"a":[1,[2,{"b":3}]],"c":"d"},"keep":7})");
  r.ReadNext();
  r.ReadNext();  // "skip"
  r.Skip();
  r.ReadNext();
  ASSERT_EQ(r.TokenType(), JsonTokenType::PropertyName);
  EXPECT_EQ(r.GetString(), "keep");
  r.ReadNext();
  std::int32_t v = 0;
  EXPECT_TRUE(r.TryGetInt32(v));
  EXPECT_EQ(v, 7);
}

}  // namespace
}  // namespace tallwick::platform::json
