// The host guard as one pipeline step: its checks in their order, on the whole request.

#include "worker/frontend/worker_sni_drop_middleware.h"

#include "host_guard_fixture.h"
#include "worker/frontend/request_host.h"

namespace tallwick::worker::frontend {
namespace {

using models::SiteFeatures;
using platform::http::HttpStatus;
using testing::GuardRequest;
using testing::LocalReplyKind;

struct Expected {
  LocalReplyKind kind;
  // Read only when kind is Status or Redirect; for the other kinds this InternalServerError
  // default is never compared.
  HttpStatus status = HttpStatus::InternalServerError;  // for Status and Redirect
};
// Passing means the guard left no local reply at all, so the request continues down the pipeline.
constexpr Expected kPasses{LocalReplyKind::None};
constexpr Expected kRefused{LocalReplyKind::Refusal};
constexpr Expected k421{LocalReplyKind::Status, HttpStatus::MisdirectedRequest};
constexpr Expected k426{LocalReplyKind::Status, HttpStatus::UpgradeRequired};
constexpr Expected k301{LocalReplyKind::Redirect, HttpStatus::MovedPermanently};

class HostGuard : public testing::HostGuardFixture {
 protected:
  // One guard built on the fixture's shared state runs over every case. Each case gets a fresh
  // context, so a reply set by one case cannot carry into the next.
  void Expect(const std::vector<std::pair<GuardRequest, Expected>>& cases) {
    WorkerSniDropMiddleware guard(state_);
    for (const auto& [request, expected] : cases) {
      auto context = testing::MakeContext(request);
      guard.Run(*context);
      // The label tags failures with authority, path and TLS flag, because several cases share an
      // authority.
      const std::string label = request.authority + request.path + (request.tls ? " (TLS)" : "");
      const platform::http::LocalReply& reply = context->PendingReply();
      EXPECT_EQ(reply.kind, expected.kind) << label;
      if (expected.kind == LocalReplyKind::Status || expected.kind == LocalReplyKind::Redirect) {
        EXPECT_EQ(reply.status, expected.status) << label;
      }
    }
  }
};

// With no configuration applied every host is refused except ACME challenge paths. Those match
// case-insensitively and pass over TLS even with an IP authority and no SNI. The prefix must end
// at a path separator: acme-challengeX is refused.
TEST_F(HostGuard, BeforeAnyApplyOnlyAcmeChallengesPass) {
  Expect({
      {{.authority = "a.example"}, kRefused},
      {{.authority = "a.example", .tls = true, .sni = "a.example"}, kRefused},
      {{.authority = "a.example", .path = "/.well-known/acme-challenge/tok"}, kPasses},
      {{.authority = "10.0.0.1", .path = "/.well-known/acme-challenge/tok", .tls = true}, kPasses},
      {{.authority = "nosite.example", .path = "/.WELL-KNOWN/ACME-CHALLENGE/Tok"}, kPasses},
      {{.authority = "nosite.example", .path = "/.well-known/acme-challengeX"}, kRefused},
  });
}

// Each row is built so that only the order of the checks decides its result. For example, an
// unknown host with a mismatched SNI gets 421 rather than a refusal, because SNI is checked first.
TEST_F(HostGuard, ChecksRunInTheirOrder) {
  Apply({{"shop.example", SiteFeatures::None},
         {"secure.example", SiteFeatures::RequireHttps},
         {"ws.example", SiteFeatures::EnableWebSockets}});
  // A TLS request with no SNI is also misdirected, and the port in the authority is dropped before
  // the comparison with SNI. The secure.example WebSocket on plain HTTP gets the 301, not 426. The
  // shop.example WebSocket over TLS still gets 426, so the WebSocket check runs on both schemes.
  Expect({
      // HTTPS: the SNI check comes before the site lookup.
      {{.authority = "nosite.example", .tls = true, .sni = "other.example"}, k421},
      {{.authority = "shop.example", .tls = true}, k421},
      {{.authority = "nosite.example", .tls = true, .sni = "nosite.example"}, kRefused},
      {{.authority = "shop.example:8443", .tls = true, .sni = "shop.example"}, kPasses},
      // Plain HTTP: the site lookup comes before the redirect, the redirect before the
      // WebSocket check; RequireHttps plays no part on HTTPS.
      {{.authority = "nosite.example", .websocket = true}, kRefused},
      {{.authority = "secure.example", .path = "/ws", .websocket = true}, k301},
      {{.authority = "secure.example", .tls = true, .sni = "secure.example"}, kPasses},
      {{.authority = "shop.example", .path = "/ws", .websocket = true}, k426},
      {{.authority = "shop.example", .tls = true, .sni = "shop.example", .websocket = true}, k426},
      {{.authority = "ws.example", .websocket = true}, kPasses},
      {{.authority = "shop.example"}, kPasses},
  });
}

// Only a trailing port is stripped: a bracketed IPv6 literal keeps its brackets. An unbracketed
// IPv6 literal comes back whole rather than being split at its last colon. Empty input gives empty
// output.
TEST(RequestHost, HostWithoutPort) {
  EXPECT_EQ(HostWithoutPort("[::1]:443"), "[::1]");
  EXPECT_EQ(HostWithoutPort("[::1]"), "[::1]");
  EXPECT_EQ(HostWithoutPort("a.example:80"), "a.example");
  EXPECT_EQ(HostWithoutPort("a.example"), "a.example");
  EXPECT_EQ(HostWithoutPort("::1"), "::1");
  EXPECT_EQ(HostWithoutPort(""), "");
}

}  // namespace
}  // namespace tallwick::worker::frontend
