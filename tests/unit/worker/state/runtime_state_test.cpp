/*
 * Checks RuntimeState, which publishes a bootstrap, a certificate map, a certificate list and a
 * site map together as one snapshot through Swap. Host lookups ignore case and a trailing dot, and
 * they match one-level wildcards. RecordRejection keeps the last rejected bootstrap and its errors
 * until the next Swap, and subscribed handlers run on each Swap in subscription order. The tests
 * also cover how long certificates live once a swap replaces them, and they check that readers on
 * other threads never see a half-published snapshot.
 */
#include "worker/state/runtime_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures/test_ca.h"

namespace tallwick::worker::state {
namespace {

using platform::http::ServerCertificateContext;

// Builds a site with no WAF rules and a fresh Guid; the name becomes its DisplayName, which the
// concurrency test uses to carry a generation number.
SiteHostInfoPtr Site(const char* name, models::SiteFeatures features = models::SiteFeatures::None) {
  return std::make_shared<const SiteHostInfo>(
      name, std::vector<std::shared_ptr<const frontend::CompiledWafRule>>{}, features,
      platform::Guid::NewGuid());
}

// Issues a server certificate for the one host from the test CA and wraps it in a context.
CertificateContextPtr Cert(testing::TestCa& ca, const std::string& host) {
  return ServerCertificateContext::Create(ca.IssueServer({host}));
}

// Only ConfigGeneration is set, since the tests read it back to tell which bootstrap is current or
// rejected.
std::shared_ptr<const models::WorkerBootstrapModel> Bootstrap(std::int64_t generation) {
  auto b = std::make_shared<models::WorkerBootstrapModel>();
  b->ConfigGeneration = generation;
  return b;
}

TEST(RuntimeState, EmptyBeforeTheFirstApply) {
  RuntimeState state;
  EXPECT_EQ(state.Current()->Bootstrap, nullptr);
  EXPECT_EQ(state.GetSite(std::string_view("a.example")), nullptr);
  EXPECT_EQ(state.GetCertificate(std::string_view("a.example")), nullptr);
  EXPECT_EQ(state.LastRejectedBootstrap(), nullptr);
}

TEST(RuntimeState, SwapPublishesMapsAndLookupsMatchHosts) {
  auto ca = testing::TestCa::CreateRoot();
  RuntimeState state;
  const auto shop = Site("shop");
  const auto cert = Cert(ca, "*.shop.example");
  // The site map holds both the bare name and its wildcard, so the apex and its subdomains both
  // resolve.
  state.Swap(Bootstrap(3), HostMap<CertificateContextPtr>({{"*.shop.example", cert}}), {cert},
             HostMap<SiteHostInfoPtr>({{"shop.example", shop}, {"*.shop.example", shop}}));
  EXPECT_EQ(state.Current()->Bootstrap->ConfigGeneration, 3);
  // The lookup lowercases the host and drops its trailing dot, so "SHOP.example." finds the exact
  // "shop.example" entry.
  EXPECT_EQ(state.GetSite(std::string_view("SHOP.example.")), shop);
  EXPECT_EQ(state.GetSite(std::string_view("www.shop.example")), shop);
  EXPECT_EQ(state.GetCertificate(std::string_view("www.shop.example")), cert);
  // The certificate map has only the wildcard, and a one-level wildcard does not cover its own
  // apex, so "shop.example" finds nothing.
  EXPECT_EQ(state.GetCertificate(std::string_view("shop.example")), nullptr);
}

TEST(RuntimeState, RejectionIsRecordedAndClearedByTheNextSwap) {
  RuntimeState state;
  state.RecordRejection(Bootstrap(9), {"error one", "error two"});
  ASSERT_NE(state.LastRejectedBootstrap(), nullptr);
  EXPECT_EQ(state.LastRejectedBootstrap()->ConfigGeneration, 9);
  EXPECT_EQ(state.LastRejectionErrors()->size(), 2u);
  EXPECT_EQ(state.Current()->Bootstrap, nullptr);
  // A successful Swap clears both the rejected bootstrap and its errors.
  state.Swap(Bootstrap(10), {}, {}, {});
  EXPECT_EQ(state.LastRejectedBootstrap(), nullptr);
  EXPECT_EQ(state.LastRejectionErrors(), nullptr);
}

TEST(RuntimeState, HandlersRunInOrderAndAFailingOneDoesNotStopTheOthers) {
  RuntimeState state;
  std::vector<int> calls;
  auto s1 = state.SubscribeBootstrapApplied([&](const models::WorkerBootstrapModel& b) {
    calls.push_back(1);
    EXPECT_EQ(b.ConfigGeneration, 5);
  });
  auto s2 = state.SubscribeBootstrapApplied([&](const models::WorkerBootstrapModel&) {
    calls.push_back(2);
    throw std::runtime_error("handler failed");
  });
  auto s3 = state.SubscribeBootstrapApplied(
      [&](const models::WorkerBootstrapModel&) { calls.push_back(3); });
  EXPECT_NO_THROW(state.Swap(Bootstrap(5), {}, {}, {}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  // Resetting the subscription handle unsubscribes; the remaining handlers keep their order.
  s2.Reset();
  calls.clear();
  // Applying the same generation again still fires the handlers.
  state.Swap(Bootstrap(5), {}, {}, {});
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST(RuntimeState, ACertificateTakenBeforeASwapOutlivesIt) {
  auto ca = testing::TestCa::CreateRoot();
  RuntimeState state;
  auto cert = Cert(ca, "a.example");
  std::weak_ptr<const ServerCertificateContext> watch = cert;
  state.Swap(Bootstrap(1), HostMap<CertificateContextPtr>({{"a.example", cert}}), {cert}, {});
  // From here the state's maps hold the only references to the certificate.
  cert.reset();
  const auto held = state.GetCertificate(std::string_view("a.example"));  // a handshake took it
  // This swap drops the state's references; the context stays alive only because held still owns
  // it.
  state.Swap(Bootstrap(2), {}, {}, {});
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(held->Certificate().DnsNames().front(), "a.example");
  const auto ignored = held;  // the handshake finishes
  (void)ignored;
}

TEST(RuntimeState, PreviousCertificatesAreReleasedWhenTheLastUserLetsGo) {
  auto ca = testing::TestCa::CreateRoot();
  RuntimeState state;
  std::weak_ptr<const ServerCertificateContext> watch;
  {
    // This certificate is local to the block, so after the Swap only the state owns it.
    auto cert = Cert(ca, "a.example");
    watch = cert;
    state.Swap(Bootstrap(1), HostMap<CertificateContextPtr>({{"a.example", cert}}), {cert}, {});
  }
  {
    const auto held = state.GetCertificate(std::string_view("a.example"));
    // The swap happens while held still references the old certificate.
    state.Swap(Bootstrap(2), {}, {}, {});
    EXPECT_FALSE(watch.expired());
  }
  // Once held leaves scope nothing owns the old certificate, so the state keeps nothing from
  // earlier snapshots.
  EXPECT_TRUE(watch.expired());
}

TEST(RuntimeState, ConcurrentReadersSeeWholeSnapshots) {
  RuntimeState state;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int last_site = 0;
      while (!stop.load()) {
        const auto snap = state.Current();
        // Generation g carries exactly g sites, so a mismatch between generation and site count
        // means the reader saw parts of two swaps.
        if (snap->Bootstrap && static_cast<std::size_t>(snap->Bootstrap->ConfigGeneration) !=
                                   snap->SitesByHost.Size()) {
          ++torn;
        }
        // The request path's lookup: the site of a newer generation, never an older one.
        if (const auto site = state.GetSite(std::string_view("s0.example"))) {
          // Each site's DisplayName is its generation, for example "37".
          const int generation = std::stoi(site->DisplayName);
          // last_site starts at 0, and the generations read must never go down across reads.
          if (generation < last_site) ++torn;
          last_site = generation;
        }
      }
    });
  }
  // Generation g publishes sites s0 to s(g-1), all named g; generation 200 thus has 200 sites.
  for (int g = 1; g <= 200; ++g) {
    HostMapEntries<SiteHostInfoPtr> sites;
    for (int i = 0; i < g; ++i)
      sites.emplace("s" + std::to_string(i) + ".example", Site(std::to_string(g).c_str()));
    state.Swap(Bootstrap(g), {}, {}, HostMap<SiteHostInfoPtr>(std::move(sites)));
  }
  stop = true;
  for (auto& r : readers)
    r.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tallwick::worker::state
