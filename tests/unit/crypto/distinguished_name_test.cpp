/*
 * Checks how DistinguishedName::Parse reads the text form and which texts it refuses. It also
 * checks that names survive being written into a certificate and read back as Subject text.
 */
#include "platform/crypto/distinguished_name.h"

#include <gtest/gtest.h>

#include "fixtures/test_ca.h"
#include "platform/core/errors.h"
#include "platform/crypto/certificate_builder.h"

namespace tallwick::platform::crypto {
namespace {

using testing::DaysFromNow;

TEST(DistinguishedName, ParsesTheTextForm) {
  struct Case {
    const char* text;
    std::vector<NameAttribute> attributes;
  };
  // Empty text gives no attributes. Spaces around '=' and around separators are trimmed while
  // inner spaces stay, and ';' separates like ','. A backslash escapes one character or two hex
  // digits, quotes protect commas, and an escaped trailing space is kept.
  const std::vector<Case> cases = {
      {"", {}},
      {"CN=worker-1", {{"CN", "worker-1"}}},
      {"CN=tallwick-worker-default-binding, O=Tallwick",
       {{"CN", "tallwick-worker-default-binding"}, {"O", "Tallwick"}}},
      {"  CN = a b ;O=c  ", {{"CN", "a b"}, {"O", "c"}}},
      {R"(CN=a\, b\+c\\d)", {{"CN", R"(a, b+c\d)"}}},
      {R"(CN=\41\42)", {{"CN", "AB"}}},
      {R"(CN="x, y")", {{"CN", "x, y"}}},
      {R"(CN=trailing\ )", {{"CN", "trailing "}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DistinguishedName::Parse(c.text).Attributes(), c.attributes) << c.text;
  }
}

TEST(DistinguishedName, RefusesMalformedText) {
  // Refused in order: a missing '=', a missing type, a '+' multi-valued attribute, a trailing
  // separator, an unclosed quote, a lone trailing backslash, and a single hex digit.
  for (const char* bad : {"CN", "=x", "CN=a+O=b", "CN=a,", "CN=\"open", "CN=a\\", "CN=\\4"}) {
    EXPECT_THROW(DistinguishedName::Parse(bad), ArgumentError) << bad;
  }
}

// Names with characters that need escaping come back from a certificate as they went in.
TEST(DistinguishedName, TextRoundTripsThroughACertificate) {
  const PrivateKey key = PrivateKey::GenerateEc();
  for (const char* text : {"CN=plain", R"(CN=a\, b, O=x\+y)",
                           "CN=\xC3\xBC"
                           "ber, C=DE"}) {
    const DistinguishedName name = DistinguishedName::Parse(text);
    CertificateProfile profile;
    profile.subject = name;
    profile.not_before = DaysFromNow(-1);
    profile.not_after = DaysFromNow(1);
    const std::string subject = CreateSelfSigned(profile, key).Subject();
    // The Subject text must equal ToString exactly and parse back to an equal name, so escapes and
    // non-ASCII bytes survive in both directions.
    EXPECT_EQ(subject, name.ToString());
    EXPECT_EQ(DistinguishedName::Parse(subject), name) << subject;
  }
}

}  // namespace
}  // namespace tallwick::platform::crypto
