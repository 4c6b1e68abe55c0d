/*
 * Tests PassesHttpsRequirement, which redirects plain HTTP to HTTPS only for sites with
 * RequireHttps, and HttpsLocation, which builds the redirect target.
 */
#include "worker/frontend/https_redirect.h"

#include "host_guard_fixture.h"
#include "worker/state/site_host_info.h"

namespace tallwick::worker::frontend {
namespace {

using models::SiteFeatures;
using testing::LocalReplyKind;

// A site named "site" with no WAF rules; only its features matter to these checks.
state::SiteHostInfo Site(SiteFeatures features) {
  return state::SiteHostInfo("site", {}, features, platform::Guid::NewGuid());
}

TEST(HttpsRedirect, PlainHttpToASiteThatRequiresHttpsIsRedirected) {
  auto context = testing::MakeContext(
      {.authority = "secure.example:8080", .path = "/a b/ü", .query = "?q=1#frag"});
  EXPECT_FALSE(PassesHttpsRequirement(*context, Site(SiteFeatures::RequireHttps)));
  const platform::http::LocalReply& reply = context->PendingReply();
  EXPECT_EQ(reply.kind, LocalReplyKind::Redirect);
  EXPECT_EQ(reply.status, platform::http::HttpStatus::MovedPermanently);
  // Worked trace: the port is kept, the space and non-ASCII bytes in the path are percent-encoded,
  // the query keeps its leading '?', its '#' becomes %23, and the status is 301.
  EXPECT_EQ(reply.location, "https://secure.example:8080/a%20b/%C3%BC?q=1%23frag");
}

TEST(HttpsRedirect, OtherSitesAndHttpsGoOn) {
  struct Case {
    bool tls;
    SiteFeatures features;
  };
  for (const Case& c : {Case{false, SiteFeatures::None}, Case{true, SiteFeatures::RequireHttps},
                        Case{false, SiteFeatures::EnableWebSockets}}) {
    auto context = testing::MakeContext({.authority = "site.example", .tls = c.tls});
    EXPECT_TRUE(PassesHttpsRequirement(*context, Site(c.features))) << c.tls;
    EXPECT_FALSE(context->HasLocalReply());
  }
}

TEST(HttpsRedirect, LocationForms) {
  // Non-ASCII host names are converted to their ASCII IDNA form, with any port kept.
  EXPECT_EQ(HttpsLocation("bücher.example", "/", ""), "https://xn--bcher-kva.example/");
  EXPECT_EQ(HttpsLocation("bücher.example:8443", "/", ""), "https://xn--bcher-kva.example:8443/");
  EXPECT_EQ(HttpsLocation("[::1]:8080", "/x", "?a=b"), "https://[::1]:8080/x?a=b");
  // A '%' in the path is escaped to %25, while ':' and '@' are left as they are.
  EXPECT_EQ(HttpsLocation("h", "/a%b:c@d", ""), "https://h/a%25b:c@d");
  EXPECT_EQ(HttpsLocation("h", "/", "?"), "https://h/?");
}

}  // namespace
}  // namespace tallwick::worker::frontend
