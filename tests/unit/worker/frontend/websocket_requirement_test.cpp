/*
 * Checks PassesWebSocketRequirement against a table of cases: a WebSocket request passes only when
 * the site has EnableWebSockets, and other flags such as RequireHttps do not count. A
 * non-WebSocket request passes even with no features. A failing case must leave a pending Upgrade
 * Required status reply, and a passing one leaves no local reply.
 */
#include "worker/frontend/websocket_requirement.h"

#include "host_guard_fixture.h"
#include "worker/state/site_host_info.h"

namespace tallwick::worker::frontend {
namespace {

using models::SiteFeatures;
using testing::LocalReplyKind;

TEST(WebSocketRequirement, WebSocketsNeedTheSiteFeature) {
  struct Case {
    bool websocket;
    SiteFeatures features;
    bool passes;
  };
  for (const Case& c :
       {Case{true, SiteFeatures::None, false}, Case{true, SiteFeatures::RequireHttps, false},
        Case{true, SiteFeatures::EnableWebSockets, true}, Case{false, SiteFeatures::None, true}}) {
    const state::SiteHostInfo site("site", {}, c.features, platform::Guid::NewGuid());
    auto context = testing::MakeContext({.authority = "site.example", .websocket = c.websocket});
    EXPECT_EQ(PassesWebSocketRequirement(*context, site), c.passes);
    if (!c.passes) {
      EXPECT_EQ(context->PendingReply().kind, LocalReplyKind::Status);
      EXPECT_EQ(context->PendingReply().status, platform::http::HttpStatus::UpgradeRequired);
    } else {
      EXPECT_FALSE(context->HasLocalReply());
    }
  }
}

}  // namespace
}  // namespace tallwick::worker::frontend
