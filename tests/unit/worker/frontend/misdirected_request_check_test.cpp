/*
 * Tests PassesSniCheck, which over TLS requires the request host to match the SNI name and
 * otherwise sets a 421 Misdirected Request status reply.
 */
#include "worker/frontend/misdirected_request_check.h"

#include "host_guard_fixture.h"
#include "worker/frontend/request_host.h"

namespace tallwick::worker::frontend {
namespace {

using testing::GuardRequest;
using testing::LocalReplyKind;

TEST(MisdirectedRequestCheck, HttpsRequiresTheHostToMatchTheSniName) {
  struct Case {
    std::string authority;
    std::optional<std::string> sni;
    bool passes;
  };
  for (const Case& c :
       {Case{"shop.example", "shop.example", true}, Case{"SHOP.example", "shop.EXAMPLE.", true},
        Case{"shop.example.", "shop.example", true},
        Case{"shop.example:8443", "shop.example", true}, Case{"shop.example", std::nullopt, false},
        Case{"10.0.0.1", std::nullopt, false}, Case{"shop.example", "other.example", false},
        Case{"", "shop.example", false}}) {
    // The check gets the host with its port stripped by HostWithoutPort; case and a trailing dot
    // on either side are ignored, while a missing SNI or an empty host fails, even for an IP
    // literal.
    auto context = testing::MakeContext({.authority = c.authority, .tls = true, .sni = c.sni});
    EXPECT_EQ(PassesSniCheck(*context, HostWithoutPort(c.authority)), c.passes) << c.authority;
    if (c.passes) {
      EXPECT_FALSE(context->HasLocalReply()) << c.authority;
    } else {
      EXPECT_EQ(context->PendingReply().kind, LocalReplyKind::Status) << c.authority;
      EXPECT_EQ(context->PendingReply().status, platform::http::HttpStatus::MisdirectedRequest);
    }
  }
}

TEST(MisdirectedRequestCheck, PlainHttpHasNoSniToMatch) {
  // Without TLS there is no SNI, so the check passes.
  auto context = testing::MakeContext({.authority = "shop.example"});
  EXPECT_TRUE(PassesSniCheck(*context, "shop.example"));
  EXPECT_FALSE(context->HasLocalReply());
}

}  // namespace
}  // namespace tallwick::worker::frontend
