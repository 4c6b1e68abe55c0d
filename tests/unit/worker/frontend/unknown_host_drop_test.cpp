/*
 * Tests FindSiteOrRefuse, which returns the site owning a host or, when none does, returns null
 * and sets a Refusal reply so no HTTP response is sent.
 */
#include "worker/frontend/unknown_host_drop.h"

#include "host_guard_fixture.h"

namespace tallwick::worker::frontend {
namespace {

using testing::LocalReplyKind;

class UnknownHostDrop : public testing::HostGuardFixture {};

TEST_F(UnknownHostDrop, AHostNoSiteOwnsIsRefusedWithoutAResponse) {
  auto before_apply = testing::MakeContext({.authority = "shop.example"});
  // Before any Apply the state holds no sites, so every host is refused.
  EXPECT_EQ(FindSiteOrRefuse(*before_apply, state_, "shop.example"), nullptr);
  EXPECT_EQ(before_apply->PendingReply().kind, LocalReplyKind::Refusal);

  Apply({{"shop.example", models::SiteFeatures::None},
         {"*.wild.example", models::SiteFeatures::None}});
  for (const char* host : {"shop.example", "SHOP.example", "a.wild.example"}) {
    auto context = testing::MakeContext({.authority = host});
    const state::SiteHostInfoPtr site = FindSiteOrRefuse(*context, state_, host);
    EXPECT_NE(site, nullptr) << host;
    EXPECT_FALSE(context->HasLocalReply()) << host;
  }
  // The wildcard covers exactly one label: wild.example and a.b.wild.example are refused, as is an
  // empty host.
  for (const char* host : {"other.example", "wild.example", "a.b.wild.example", ""}) {
    auto context = testing::MakeContext({.authority = host});
    EXPECT_EQ(FindSiteOrRefuse(*context, state_, host), nullptr) << host;
    EXPECT_EQ(context->PendingReply().kind, LocalReplyKind::Refusal) << host;
  }
}

}  // namespace
}  // namespace tallwick::worker::frontend
