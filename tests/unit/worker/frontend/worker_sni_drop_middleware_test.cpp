#include "worker/frontend/worker_sni_drop_middleware.h"

#include <gtest/gtest.h>

#include "fixtures/fake_http_context.h"
#include "worker/state/runtime_state.h"

namespace tallwick::worker::runtime {
namespace {

using models::SiteFeatures;
using testing::FakeHttpContext;
using testing::RecordingHandler;

class HostGuardTest : public ::testing::Test {
 protected:
  void Apply(std::vector<std::pair<std::string, SiteFeatures>> sites) {
    HostMapEntries<SiteHostInfoPtr> map;
    for (const auto& [host, features] : sites) {
      map.emplace(host, std::make_shared<const SiteHostInfo>(
                            host, std::vector<std::shared_ptr<const CompiledWafRule>>{}, features,
                            platform::Guid::NewGuid()));
    }
    state_.Swap(std::make_shared<models::WorkerBootstrapModel>(), {}, {},
                HostMap<SiteHostInfoPtr>(std::move(map)));
  }

  struct Outcome {
    int passed;  // 1 when the next step ran
    int status;  // the status written, or 0
    bool aborted;
    std::optional<std::uint32_t> reset;
    std::string location;
  };

  Outcome Run(const std::string& authority, const std::string& path, bool tls,
              std::optional<std::string> sni, bool http2 = false, bool websocket = false,
              const std::string& query = "") {
    FakeHttpContext ctx;
    ctx.request.authority = authority;
    ctx.request.path = path;
    ctx.request.query = query;
    ctx.request.is_websocket = websocket;
    ctx.request.is_upgrade = websocket;
    ctx.connection.is_tls = tls;
    ctx.connection.sni = sni;
    ctx.http2 = http2;
    RecordingHandler next;
    WorkerSniDropMiddleware guard(state_);
    testing::RunAwaitable(guard.InvokeAsync(ctx, next));
    return Outcome{next.calls, next.calls ? 0 : (ctx.completed ? ctx.response.status : 0),
                   ctx.aborted, ctx.reset_code,
                   std::string(ctx.response.headers.Get("Location").value_or(""))};
  }

  RuntimeState state_;
};

TEST_F(HostGuardTest, BeforeAnyApplyOnlyAcmeChallengesPass) {
  EXPECT_TRUE(Run("a.example", "/", false, std::nullopt).aborted);
  EXPECT_TRUE(Run("a.example", "/", true, "a.example").aborted);
  EXPECT_EQ(Run("a.example", "/", true, "a.example", true).reset, 8u);
  EXPECT_EQ(Run("a.example", "/.well-known/acme-challenge/tok", false, std::nullopt).passed, 1);
  EXPECT_EQ(Run("10.0.0.1", "/.well-known/acme-challenge/tok", true, std::nullopt).passed, 1);
}

TEST_F(HostGuardTest, AcmeBypassPathRules) {
  struct Case {
    const char* path;
    bool passes;
  };
  for (const Case& c :
       {Case{"/.WELL-KNOWN/ACME-CHALLENGE/Tok", true}, Case{"/.well-known/acme-challenge", true},
        Case{"/.well-known/acme-challenge/", true}, Case{"/.well-known/acme-challengeX", false},
        Case{"/.well-known/acme-challenge-other/x", false}, Case{"/.well-known/acme", false}}) {
    EXPECT_EQ(Run("nosite.example", c.path, false, std::nullopt).passed, c.passes ? 1 : 0)
        << c.path;
  }
}

TEST_F(HostGuardTest, HttpsRequiresMatchingSni) {
  Apply({{"shop.example", SiteFeatures::None}});
  struct Case {
    std::string authority;
    std::optional<std::string> sni;
    int passed;
    int status;
  };
  for (const Case& c :
       {Case{"shop.example", "shop.example", 1, 0}, Case{"SHOP.example", "shop.EXAMPLE.", 1, 0},
        Case{"shop.example:8443", "shop.example", 1, 0}, Case{"shop.example", std::nullopt, 0, 421},
        Case{"shop.example", "other.example", 0, 421}, Case{"", "shop.example", 0, 421}}) {
    const Outcome o = Run(c.authority, "/", true, c.sni);
    EXPECT_EQ(o.passed, c.passed) << c.authority;
    EXPECT_EQ(o.status, c.status) << c.authority;
  }
  // SNI and Host agree but no site owns the host: dropped.
  const Outcome none = Run("nosite.example", "/", true, "nosite.example");
  EXPECT_TRUE(none.aborted);
  EXPECT_EQ(none.status, 0);
}

TEST_F(HostGuardTest, PlainHttpRedirectsWhereTheSiteRequiresHttps) {
  Apply({{"secure.example", SiteFeatures::RequireHttps}, {"open.example", SiteFeatures::None}});
  const Outcome r =
      Run("secure.example:8080", "/a b/ü", false, std::nullopt, false, false, "?q=1#frag");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.location, "https://secure.example:8080/a%20b/%C3%BC?q=1%23frag");
  EXPECT_EQ(Run("open.example", "/", false, std::nullopt).passed, 1);
  // RequireHttps plays no part on HTTPS.
  EXPECT_EQ(Run("secure.example", "/", true, "secure.example").passed, 1);
  // The redirect comes before the WebSocket check.
  EXPECT_EQ(Run("secure.example", "/ws", false, std::nullopt, false, true).status, 301);
}

TEST_F(HostGuardTest, WebSocketsNeedTheSiteFeature) {
  Apply({{"ws.example", SiteFeatures::EnableWebSockets}, {"plain.example", SiteFeatures::None}});
  EXPECT_EQ(Run("plain.example", "/ws", false, std::nullopt, false, true).status, 426);
  EXPECT_EQ(Run("ws.example", "/ws", false, std::nullopt, false, true).passed, 1);
  EXPECT_EQ(Run("plain.example", "/ws", true, "plain.example", false, true).status, 426);
}

TEST(HostGuard, RedirectLocationForms) {
  EXPECT_EQ(WorkerSniDropMiddleware::HttpsLocation("bücher.example", "/", ""),
            "https://xn--bcher-kva.example/");
  EXPECT_EQ(WorkerSniDropMiddleware::HttpsLocation("[::1]:8080", "/x", "?a=b"),
            "https://[::1]:8080/x?a=b");
  EXPECT_EQ(WorkerSniDropMiddleware::HttpsLocation("h", "/a%b:c@d", ""), "https://h/a%25b:c@d");
  EXPECT_EQ(WorkerSniDropMiddleware::HostWithoutPort("[::1]:443"), "[::1]");
  EXPECT_EQ(WorkerSniDropMiddleware::HostWithoutPort("a.example:80"), "a.example");
}

}  // namespace
}  // namespace tallwick::worker::runtime
