#include "platform/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/core/errors.h"

namespace tallwick::platform::json {
namespace {

TEST(JsonWriter, StringsEscapeHtmlSensitiveAndNonAsciiCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {
           Case{"plain", R"("plain")"},
           Case{"a\"b", R"("a\u0022b")"},
           Case{"back\\slash", R"("back\\slash")"},
           Case{"<>&'+`", R"("\u003C\u003E\u0026\u0027\u002B\u0060")"},
           Case{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
           Case{std::string("\x01\x1f\x7f", 3), R"("\u0001\u001F\u007F")"},
           Case{"caf\xc3\xa9", R"("caf\u00E9")"},
           Case{"\xe2\x82\xac", R"("\u20AC")"},
           Case{"\xf0\x9f\x98\x80", R"("\uD83D\uDE00")"},
           Case{"bad\xff", R"("bad\uFFFD")"},
           Case{"/path", R"("/path")"},
       }) {
    std::string out;
    WriteString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, DoublesUseShortestRoundTripTextWithTheExponentRule) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases pin where the exponent form starts: 0.0001 stays plain but 0.00005 becomes 5E-05,
  // and 1e15 is written 1E+15 while 1234567890123456, with the same decimal exponent but sixteen
  // digits, stays plain; exponents carry a sign and at least two digits.
  for (const Case& c :
       {Case{4.0, "4"}, Case{2.5, "2.5"}, Case{0.00005, "5E-05"}, Case{0.000015, "1.5E-05"},
        Case{0.0001, "0.0001"}, Case{0.1, "0.1"}, Case{-3.25, "-3.25"},
        Case{123456789012345.0, "123456789012345"}, Case{1e15, "1E+15"},
        Case{1234567890123456.0, "1234567890123456"},
        Case{12345678901234567890.0, "1.2345678901234567E+19"}, Case{1e100, "1E+100"},
        Case{0.30000000000000004, "0.30000000000000004"}, Case{5e-324, "5E-324"}, Case{0.0, "0"},
        Case{1.7976931348623157e308, "1.7976931348623157E+308"}}) {
    EXPECT_EQ(FormatDouble(c.value), c.text);
  }
}

TEST(JsonWriter, NonFiniteDoublesAreArgumentErrors) {
  std::string out;
  // NaN and both infinities throw ArgumentError, since JSON has no text for them.
  EXPECT_THROW(WriteDouble(out, std::numeric_limits<double>::quiet_NaN()), ArgumentError);
  EXPECT_THROW(WriteDouble(out, std::numeric_limits<double>::infinity()), ArgumentError);
  EXPECT_THROW(WriteDouble(out, -std::numeric_limits<double>::infinity()), ArgumentError);
}

TEST(JsonWriter, HandWrittenDocumentsPlaceCommas) {
  std::string out;
  JsonWriter w(out);
  // Each call returns the writer so the chain builds one document; the writer itself decides
  // separators, none before the first element of an array or object and a colon after each
  // property name.
  w.StartObject()
      .PropertyName("type")
      .Int64(1)
      .PropertyName("arguments")
      .StartArray()
      .String("x")
      .Null()
      .Bool(true)
      .StartObject()
      .EndObject()
      .EndArray()
      .PropertyName("d")
      .Double(0.5)
      .EndObject();
  // No whitespace is added anywhere between tokens.
  EXPECT_EQ(out, R"({"type":1,"arguments":["x",null,true,{}],"d":0.5})");
}

}  // namespace
}  // namespace tallwick::platform::json
