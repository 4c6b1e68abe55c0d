/*
 * These tests check the join bundle decoder. A bundle is base64 text of a JSON object with
 * camelCase members, of which url, token and exp are required. TryDecode returns either a Bundle
 * or an Error text and never both, while Decode throws FormatError instead. The accepted text may
 * use either base64 alphabet, with or without padding, and white space inside or around it is
 * ignored. Each failure has a fixed message, except that malformed JSON reports a prefix plus a
 * LineNumber position.
 */
#include "models/join_bundle.h"

#include <gtest/gtest.h>

#include "platform/core/errors.h"

namespace tallwick::models {
namespace {

// The exact text TryDecode reports for anything that does not decode as base64; it is compared
// verbatim.
constexpr const char* kBase64Error =
    "The input is not a valid Base-64 string as it contains a non-base 64 character, more than two "
    "padding characters, or an illegal character among the padding characters.";

// Encodes with the URL alphabet and no padding, the form the tests then vary.
std::string Bundle(std::string_view json) {
  return WorkerJoinBundle::Base64UrlEncode(json);
}

// Sets every member. The caPem escapes in the JSON become real line breaks after decoding.
const std::string kGood =
    R"({"url":"https://controller.example:7001","token":"s3cret","exp":"2030-01-01T00:00:00Z",)"
    R"("ca":"AB12","regionId":"9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d","regionCode":"eu",)"
    R"("pool":"edge","caPem":"-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n"})";

// The 'Z' in exp is read as offset +00:00.
TEST(JoinBundle, DecodesEveryMember) {
  const auto r = WorkerJoinBundle::TryDecode(Bundle(kGood));
  ASSERT_TRUE(r.Bundle().has_value()) << r.Error().value_or("");
  EXPECT_FALSE(r.Error().has_value());
  const auto& b = *r.Bundle();
  EXPECT_EQ(b.Url, "https://controller.example:7001");
  EXPECT_EQ(b.Token, "s3cret");
  EXPECT_EQ(b.Exp.ToIso8601(), "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(b.Ca, "AB12");
  EXPECT_EQ(b.RegionId.ToString(), "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");
  EXPECT_EQ(b.RegionCode, "eu");
  EXPECT_EQ(b.Pool, "edge");
  EXPECT_EQ(b.CaPem, "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n");
}

// Every bundle text form that must decode to the same bundle.
TEST(JoinBundle, AcceptedTextForms) {
  const std::string unpadded = Bundle(kGood);
  std::string standard = unpadded;
  // Maps the URL alphabet to the standard one ('-' to '+' and '_' to '/').
  for (char& c : standard)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string padded = unpadded;
  // Pads to a multiple of 4 characters, the standard padded form.
  while (padded.size() % 4 != 0)
    padded.push_back('=');
  std::string wrapped = unpadded;
  wrapped.insert(20, "\n");  // one line break from wrapping
  std::string wrapped_crlf = unpadded;
  // A CRLF followed by a space and a tab in the middle shows that white space is dropped anywhere,
  // not only at the ends.
  wrapped_crlf.insert(30, "\r\n \t");
  // Unicode white space around the text is trimmed too (no-break space, ideographic space).
  const std::string unicode_blanks = "\xC2\xA0" + padded + "\xE3\x80\x80\xE2\x80\x83";
  // Every form must decode to the same token.
  for (const std::string& text : {unpadded, standard, padded, "\n" + unpadded + "\n",
                                  "  " + padded + "\t", wrapped, wrapped_crlf, unicode_blanks}) {
    const auto r = WorkerJoinBundle::TryDecode(text);
    ASSERT_TRUE(r.Bundle().has_value()) << text << " -> " << r.Error().value_or("");
    EXPECT_EQ(r.Bundle()->Token, "s3cret");
  }
}

TEST(JoinBundle, UnpaddedRemaindersTwoAndThreeDecodeOneFails) {
  // Lengths with remainder 2 and 3 come from payloads of 1 and 2 bytes beyond a multiple of 3.
  const std::string base = R"({"url":"u","token":"t","exp":"2030-01-01T00:00:00Z"})";
  // The three payloads are 52, 53 and 54 bytes long. They give 70, 71 and 72 characters,
  // remainders 2, 3 and 0.
  for (const std::string& json : {base, base + " ", base + "  "}) {
    const std::string text = Bundle(json);
    const auto r = WorkerJoinBundle::TryDecode(text);
    EXPECT_TRUE(r.Bundle().has_value()) << text.size() % 4 << " " << r.Error().value_or("");
  }
  // A remainder of 1 cannot come from any byte count, since one character carries only 6 bits.
  // Appending 'A' to the 70 characters gives 71, 72 and then 73, and that text must fail.
  std::string one = Bundle(base);
  while (one.size() % 4 != 1)
    one.push_back('A');
  EXPECT_EQ(WorkerJoinBundle::TryDecode(one).Error(), kBase64Error);
}

// Blank text, including Unicode spaces, counts as empty. A required member that is absent, null,
// blank (also Unicode blanks written as JSON escapes) or at the minimum date counts as missing.
// Names are case-sensitive, so "Url" does not supply url. url is checked before token, and token
// before exp.
TEST(JoinBundle, ErrorTexts) {
  struct Case {
    std::optional<std::string> text;
    std::string error;
  };
  const std::string json_prefix = "Join bundle is not valid JSON: ";
  for (const Case& c : {
           Case{std::nullopt, "Join bundle text was empty."},
           Case{"", "Join bundle text was empty."},
           Case{" \r\n\t", "Join bundle text was empty."},
           Case{"\xC2\xA0\xE2\x80\x83\xE3\x80\x80", "Join bundle text was empty."},
           Case{"abc$", kBase64Error},
           Case{"ab=c", kBase64Error},
           Case{"a===", kBase64Error},
           Case{Bundle("null"), "Join bundle decoded to null."},
           Case{Bundle(R"({"exp":"2030-01-01T00:00:00Z"})"), "Join bundle is missing 'url'."},
           Case{Bundle(R"({"url":"u","exp":"2030-01-01T00:00:00Z"})"),
                "Join bundle is missing 'token'."},
           Case{Bundle(R"({"url":"u","token":"t"})"), "Join bundle is missing 'exp'."},
           Case{Bundle(R"({"url":"u","token":"t","exp":"0001-01-01T00:00:00+00:00"})"),
                "Join bundle is missing 'exp'."},
           Case{Bundle(R"({"url":"  ","token":"t","exp":"2030-01-01T00:00:00Z"})"),
                "Join bundle is missing 'url'."},
           Case{Bundle(R"({"url":null,"token":"t","exp":"2030-01-01T00:00:00Z"})"),
                "Join bundle is missing 'url'."},
           Case{Bundle(R"({"Url":"u","Token":"t","Exp":"2030-01-01T00:00:00Z"})"),
                "Join bundle is missing 'url'."},
           Case{Bundle(R"({"url":"u","token":" ","exp":"2030-01-01T00:00:00Z"})"),
                "Join bundle is missing 'token'."},
           Case{Bundle(R"({"url":"\u00a0","token":"t","exp":"2030-01-01T00:00:00Z"})"),
                "Join bundle is missing 'url'."},
           Case{Bundle("{\"url\":\"u\",\"token\":\"\xE3\x80\x80\xE2\x80\xA9\","
                       "\"exp\":\"2030-01-01T00:00:00Z\"}"),
                "Join bundle is missing 'token'."},
       }) {
    const auto r = WorkerJoinBundle::TryDecode(c.text);
    EXPECT_FALSE(r.Bundle().has_value());
    EXPECT_EQ(r.Error(), c.error) << c.text.value_or("<absent>");
  }
  // Malformed JSON, and values of the wrong type, fail with the JSON prefix. That covers a null or
  // non-guid regionId, a non-date exp, a trailing comma, a comment, a blank document and a
  // top-level array. A null regionId is refused even though omitting regionId is accepted.
  for (const char* json :
       {R"({"url":"u","token":"t","exp":"2030-01-01T00:00:00Z","regionId":null})",
        R"({"url":"u","token":"t","exp":"2030-01-01T00:00:00Z","regionId":"x"})",
        R"({"url":"u","token":"t","exp":"tomorrow"})", "{", " ", "[1]", R"({"url":"u",})",
        R"({/**/})"}) {
    const auto r = WorkerJoinBundle::TryDecode(Bundle(json));
    ASSERT_TRUE(r.Error().has_value()) << json;
    // rfind(prefix, 0) == 0 is a starts-with check.
    EXPECT_EQ(r.Error()->rfind(json_prefix, 0), 0u) << *r.Error();
    EXPECT_NE(r.Error()->find("LineNumber:"), std::string::npos) << *r.Error();
  }
}

TEST(JoinBundle, DecoderIsLenientWhereTheFormatIs) {
  // Past expiry, absent optional members and unknown members are not the decoder's concern.
  const auto r = WorkerJoinBundle::TryDecode(
      Bundle(R"({"url":"u","token":"t","exp":"2001-01-01T00:00:00+01:00","extra":{"x":[1]}})"));
  ASSERT_TRUE(r.Bundle().has_value());
  EXPECT_TRUE(r.Bundle()->RegionId.IsEmpty());
  EXPECT_EQ(r.Bundle()->Ca, "");
  // The +01:00 offset is kept as 60 minutes rather than being converted to UTC.
  EXPECT_EQ(r.Bundle()->Exp.OffsetMinutes(), 60);
}

// Decode reports emptiness as "Join bundle was empty.", not TryDecode's "text was empty" message.
// The try block only reads the message; the EXPECT_THROW above already fails if nothing is thrown.
TEST(JoinBundle, DecodeThrowsFormatErrors) {
  EXPECT_THROW(WorkerJoinBundle::Decode(std::string_view("  ")), platform::FormatError);
  try {
    WorkerJoinBundle::Decode(std::string_view("  "));
  } catch (const platform::FormatError& e) {
    EXPECT_STREQ(e.what(), "Join bundle was empty.");
  }
}

// Every member is written with its bundle name. Unset members take their defaults: empty strings,
// the minimum date with +00:00, and the all-zero guid.
TEST(JoinBundle, SerializerUsesTheBundleNames) {
  WorkerJoinBundleModel m;
  m.Url = "u";
  EXPECT_EQ(
      WorkerJoinBundleJsonContext::Serialize(m),
      R"({"url":"u","token":"","exp":"0001-01-01T00:00:00+00:00","ca":"",)"
      R"("regionId":"00000000-0000-0000-0000-000000000000","regionCode":"","pool":"","caPem":""})");
}

}  // namespace
}  // namespace tallwick::models
