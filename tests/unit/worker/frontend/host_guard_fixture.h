/*
 * Shared helpers for the host-guard tests: GuardRequest describes a request, MakeContext turns it
 * into a fake HTTP context, and HostGuardFixture publishes a site map into the RuntimeState that
 * the checks under test read.
 */
#pragma once

// The host guard's checks against a runtime snapshot of the sites a test applies, on fake
// requests: what each check let through, and the local reply it set otherwise.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/fake_http_context.h"
#include "worker/state/runtime_state.h"

namespace tallwick::worker::frontend::testing {

using LocalReplyKind = platform::http::LocalReply::Kind;

// The defaults describe a plain-HTTP request for "/" with no SNI, no query and no upgrade.
struct GuardRequest {
  std::string authority{};
  std::string path = "/";
  bool tls = false;
  std::optional<std::string> sni{};
  bool websocket = false;
  std::string query{};
};

inline std::unique_ptr<tallwick::testing::FakeHttpContext> MakeContext(const GuardRequest& r) {
  auto context = std::make_unique<tallwick::testing::FakeHttpContext>();
  context->request.authority = r.authority;
  context->request.path = r.path;
  context->request.query = r.query;
  // One flag sets both fields, so a WebSocket request also looks like an upgrade.
  context->request.is_websocket = r.websocket;
  context->request.is_upgrade = r.websocket;
  context->connection.is_tls = r.tls;
  context->connection.sni = r.sni;
  return context;
}

class HostGuardFixture : public ::testing::Test {
 protected:
  // Each call replaces the whole snapshot: every host gets a site with no WAF rules and a fresh
  // id, next to an empty bootstrap model and no certificates.
  void Apply(const std::vector<std::pair<std::string, models::SiteFeatures>>& sites) {
    state::HostMapEntries<state::SiteHostInfoPtr> map;
    for (const auto& [host, features] : sites) {
      map.emplace(host, std::make_shared<const state::SiteHostInfo>(
                            host, std::vector<std::shared_ptr<const CompiledWafRule>>{}, features,
                            platform::Guid::NewGuid()));
    }
    state_.Swap(std::make_shared<models::WorkerBootstrapModel>(), {}, {},
                state::HostMap<state::SiteHostInfoPtr>(std::move(map)));
  }

  state::RuntimeState state_;
};

}  // namespace tallwick::worker::frontend::testing
