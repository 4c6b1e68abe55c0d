/*
 * Tests BootstrapApplier. Apply validates a bootstrap model and, on success, replaces the runtime
 * snapshot, the proxy configuration and the upstream authorities. Its three static steps,
 * ValidateStructure, ParseCertificateBundles and CompileSites, each append to a shared error list.
 * Small builders make sites, routes, clusters, WAF rules and certificate bundles with ids from
 * Id(n). Keys are made once in Keys() because building them is slow. The fixture wires one applier
 * to its own state, proxy configuration provider, authority store and log capture, so each test
 * can check what Apply changed or left alone.
 */
#include "worker/state/bootstrap_applier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/memory_log_sink.h"
#include "fixtures/test_ca.h"
#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "worker/frontend/compiled_waf_rule.h"

namespace tallwick::worker::state {
namespace {

using models::SiteFeatures;
using platform::Guid;
using platform::crypto::Certificate;
using testing::CapturedLogs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TestCa;

// Builds a GUID of zeros whose last group ends with the decimal digits of n. For example, Id(70)
// ends in 000000000070 and Id(1000) ends in 000000001000. n is expected to have at most twelve
// digits.
Guid Id(int n) {
  std::string text = "00000000-0000-4000-8000-" + std::string(12, '0');
  const std::string digits = std::to_string(n);
  text.replace(text.size() - digits.size(), digits.size(), digits);
  return Guid::Parse(text);
}

template <class T>
models::List<T> ListOf(std::vector<T> items) {
  models::List<T> list{std::in_place};
  for (auto& item : items)
    list->emplace_back(std::move(item));
  return list;
}

// Keeps nullopt entries, so tests can place absent host names next to real ones.
models::List<std::string> Names(std::vector<std::optional<std::string>> names) {
  return models::List<std::string>(std::move(names));
}

models::UpstreamCaModel Authority(Guid site, std::string pem) {
  models::UpstreamCaModel ca;
  ca.SiteId = site;
  ca.Pem = std::move(pem);
  return ca;
}

models::RouteModel Route(Guid id, Guid cluster, bool enabled = true) {
  models::RouteModel route;
  route.RouteId = id;
  route.ClusterId = cluster;
  route.IsEnabled = enabled;
  return route;
}

// A cluster with one destination per flag (enabled or not).
models::ClusterModel Cluster(Guid id, std::vector<bool> destinations) {
  models::ClusterModel cluster;
  cluster.ClusterId = id;
  cluster.Destinations.emplace();
  int n = 0;
  for (const bool enabled : destinations) {
    models::DestinationModel d;
    // Destination ids start at Id(900) in every cluster, so two clusters built here share
    // destination ids.
    d.DestinationId = Id(900 + n++);
    d.Address = "http://127.0.0.1:8080";
    d.IsEnabled = enabled;
    cluster.Destinations->emplace_back(std::move(d));
  }
  return cluster;
}

// A site serving `host` through one route to one cluster with one enabled destination.
models::SiteModel Site(Guid id, std::string host) {
  models::SiteModel site;
  site.SiteId = id;
  site.DisplayName = "site " + host;
  site.HostNames = Names({host});
  // The route id Id(100) and cluster id Id(200) are fixed, so two sites from this builder share
  // route and cluster ids unless a test replaces them.
  site.Routes = ListOf<models::RouteModel>({Route(Id(100), Id(200))});
  site.Clusters = ListOf<models::ClusterModel>({Cluster(Id(200), {true})});
  return site;
}

// Defaults to enabled with no path pattern. Every rule is named "rule", which appears in the error
// texts.
models::WafRuleModel Rule(Guid id, std::int32_t order, bool enabled = true,
                          std::optional<std::string> path = std::nullopt) {
  models::WafRuleModel rule;
  rule.RuleId = id;
  rule.Name = "rule";
  rule.Order = order;
  rule.IsEnabled = enabled;
  rule.PathPattern = std::move(path);
  return rule;
}

// Making keys is the slow part: one authority and a few server certificates for all tests.
struct Material {
  TestCa root = TestCa::CreateRoot("Applier Root");
  TestCa intermediate = root.CreateIntermediate("Applier Intermediate");
  Certificate a = intermediate.IssueServer({"a.example"});
  Certificate b = intermediate.IssueServer({"b.example"});
  // c is a second certificate for b.example. It serves as a renewed b and as a key that matches
  // neither a nor b.
  Certificate c = intermediate.IssueServer({"b.example"});
};
// A function-local static, built on first call and shared by every test in the binary.
const Material& Keys() {
  static const Material material;
  return material;
}

// The chain is the intermediate's certificate and the key is the leaf's own, so a bundle is sound
// until a test edits one of its fields.
models::CertificateBundleModel Bundle(Guid id, const Certificate& leaf,
                                      std::vector<std::optional<std::string>> hosts) {
  models::CertificateBundleModel bundle;
  bundle.CertificateId = id;
  bundle.HostNames = Names(std::move(hosts));
  bundle.LeafCertificatePem = leaf.ToPem();
  bundle.ChainPem = Keys().intermediate.AuthorityPem();
  bundle.PrivateKeyPem = leaf.GetPrivateKey()->ToPem();
  return bundle;
}

// The certificate generation is generation + 100; generation 7 gives 107 in the span test.
std::shared_ptr<const models::WorkerBootstrapModel> Bootstrap(
    std::vector<models::SiteModel> sites, std::vector<models::CertificateBundleModel> bundles = {},
    std::int64_t generation = 1) {
  auto bootstrap = std::make_shared<models::WorkerBootstrapModel>();
  bootstrap->ConfigGeneration = generation;
  bootstrap->CertificateGeneration = generation + 100;
  bootstrap->Sites = ListOf(std::move(sites));
  bootstrap->Certificates = ListOf(std::move(bundles));
  return bootstrap;
}

std::vector<std::string> Validate(const models::WorkerBootstrapModel& bootstrap) {
  std::vector<std::string> errors;
  BootstrapApplier::ValidateStructure(bootstrap, errors);
  return errors;
}

// Members are constructed in declaration order, so the log capture and the three stores exist
// before applier_ receives them. Moving applier_ above them would pass it objects not yet
// constructed.
class BootstrapApplierTest : public ::testing::Test {
 protected:
  BootstrapApplierTest()
      : applier_(state_, proxy_config_, upstream_cas_,
                 logs_.factory.CreateLogger("Tallwick.Worker.Runtime.BootstrapApplier")) {}

  CapturedLogs logs_;
  RuntimeState state_;
  upstream::InMemoryProxyConfigProvider proxy_config_;
  upstream::UpstreamCaStore upstream_cas_;
  BootstrapApplier applier_;
};

// --- Apply -------------------------------------------------------------------------------------

TEST_F(BootstrapApplierTest, AnEmptyBootstrapIsApplied) {
  // An empty site list and an empty certificate list are sound; the bootstrap is applied and every
  // lookup is empty.
  const auto bootstrap = Bootstrap({});
  const BootstrapApplyResult result = applier_.Apply(bootstrap);
  EXPECT_TRUE(result.Applied());
  EXPECT_FALSE(result.HasErrors());
  // A success returns the same error list object that Success() returns, compared by address.
  EXPECT_EQ(&result.Errors(), &BootstrapApplyResult::Success().Errors());
  const auto snapshot = state_.Current();
  EXPECT_EQ(snapshot->Bootstrap, bootstrap);
  EXPECT_EQ(snapshot->Certificates.Size(), 0u);
  EXPECT_EQ(snapshot->SitesByHost.Size(), 0u);
  EXPECT_TRUE(proxy_config_.Current()->routes.empty());
  EXPECT_TRUE(upstream_cas_.Current()->empty());
}

TEST_F(BootstrapApplierTest, ASoundBootstrapReplacesSnapshotProxyConfigurationAndAuthorities) {
  auto site = Site(Id(1), "a.example");
  site.Features = SiteFeatures::RequireHttps;
  site.UpstreamCertificateAuthorities =
      ListOf<models::UpstreamCaModel>({Authority(Id(1), Keys().root.AuthorityPem())});
  const auto old_config = proxy_config_.Current();
  // The handlers of BootstrapApplied run after the snapshot swap and before the proxy
  // configuration and the authorities change.
  bool handler_saw_old_config_and_cas = false;
  // Kept in a variable for the whole test. The handler records whether the new site is already
  // visible while the proxy configuration is still the old object and the authorities are still
  // empty.
  auto subscription = state_.SubscribeBootstrapApplied([&](const models::WorkerBootstrapModel&) {
    handler_saw_old_config_and_cas = state_.GetSite(std::string_view("a.example")) != nullptr &&
                                     proxy_config_.Current() == old_config &&
                                     upstream_cas_.Current()->empty();
  });

  // The bundle names "A.example." but is found as "a.example", so host names are lowercased and
  // lose their trailing dot.
  const auto result = applier_.Apply(Bootstrap({site}, {Bundle(Id(10), Keys().a, {"A.example."})}));
  ASSERT_TRUE(result.Applied()) << ::testing::PrintToString(result.Errors());
  EXPECT_TRUE(handler_saw_old_config_and_cas);

  const auto info = state_.GetSite(std::string_view("a.example"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->SiteId, Id(1));
  EXPECT_EQ(info->DisplayName, "site a.example");
  EXPECT_EQ(info->Features, SiteFeatures::RequireHttps);
  const auto certificate = state_.GetCertificate(std::string_view("a.example"));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(certificate->Certificate(), Keys().a);
  EXPECT_EQ(state_.Current()->OwnedCertificates, std::vector<CertificateContextPtr>{certificate});
  EXPECT_EQ(proxy_config_.Current()->routes.size(), 1u);
  EXPECT_EQ(upstream_cas_.Current()->at(Id(1)).size(), 1u);
  // A sound apply logs nothing.
  EXPECT_TRUE(logs_.sink->Messages().empty());
}

// A rejected apply leaves the snapshot, proxy configuration and authorities as the same objects.
// It records the bootstrap and its error list in the state, and the next successful apply clears
// that record.
TEST_F(BootstrapApplierTest, ARejectedBootstrapChangesNothingAndIsRecordedUntilTheNextSuccess) {
  auto site = Site(Id(1), "a.example");
  site.UpstreamCertificateAuthorities =
      ListOf<models::UpstreamCaModel>({Authority(Id(1), Keys().root.AuthorityPem())});
  ASSERT_TRUE(
      applier_.Apply(Bootstrap({site}, {Bundle(Id(10), Keys().a, {"a.example"})})).Applied());
  const auto snapshot = state_.Current();
  const auto config = proxy_config_.Current();
  const auto cas = upstream_cas_.Current();

  // Everything sound but one WAF rule.
  auto next_site = Site(Id(1), "b.example");
  // "(" is not a valid regex, and this one error rejects the whole bootstrap.
  next_site.WafRules = ListOf<models::WafRuleModel>({Rule(Id(70), 1, true, "(")});
  const auto rejected = Bootstrap({next_site}, {Bundle(Id(11), Keys().b, {"b.example"})}, 2);
  const auto result = applier_.Apply(rejected);
  EXPECT_FALSE(result.Applied());
  ASSERT_EQ(result.Errors().size(), 1u);
  // The WAF rule id appears without hyphens, unlike the ids in other errors.
  EXPECT_THAT(result.Errors()[0],
              StartsWith("WAF rule 00000000000040008000000000000070 'rule': PathPattern is not a "
                         "valid regex ("));
  EXPECT_EQ(state_.Current(), snapshot);
  EXPECT_EQ(proxy_config_.Current(), config);
  EXPECT_EQ(upstream_cas_.Current(), cas);
  EXPECT_EQ(state_.LastRejectedBootstrap(), rejected);
  ASSERT_NE(state_.LastRejectionErrors(), nullptr);
  // The state holds the result's own error list, compared by address.
  EXPECT_EQ(state_.LastRejectionErrors().get(), &result.Errors());

  // Generation 3 succeeds and replaces a.example with b.example.
  ASSERT_TRUE(applier_.Apply(Bootstrap({Site(Id(1), "b.example")}, {}, 3)).Applied());
  EXPECT_EQ(state_.LastRejectedBootstrap(), nullptr);
  EXPECT_EQ(state_.LastRejectionErrors(), nullptr);
  EXPECT_NE(state_.GetSite(std::string_view("b.example")), nullptr);
  EXPECT_EQ(state_.GetSite(std::string_view("a.example")), nullptr);
}

// A bundle whose texts are unchanged keeps its built context even when its host names change. A
// changed leaf gets a new context, and a changed key text is parsed again rather than reused.
TEST_F(BootstrapApplierTest, AnUnchangedBundleKeepsItsContextAcrossApplies) {
  ASSERT_TRUE(applier_
                  .Apply(Bootstrap({}, {Bundle(Id(10), Keys().a, {"a.example"}),
                                        Bundle(Id(11), Keys().b, {"b.example"})}))
                  .Applied());
  const auto a = state_.GetCertificate(std::string_view("a.example"));
  const auto b = state_.GetCertificate(std::string_view("b.example"));

  // Same texts under new host names; a new certificate for b.example.
  ASSERT_TRUE(applier_
                  .Apply(Bootstrap({},
                                   {Bundle(Id(10), Keys().a, {"www.a.example", "a.example"}),
                                    Bundle(Id(11), Keys().c, {"b.example"})},
                                   2))
                  .Applied());
  EXPECT_EQ(state_.GetCertificate(std::string_view("a.example")), a);
  EXPECT_EQ(state_.GetCertificate(std::string_view("www.a.example")), a);
  const auto renewed = state_.GetCertificate(std::string_view("b.example"));
  ASSERT_NE(renewed, nullptr);
  EXPECT_NE(renewed, b);
  EXPECT_EQ(renewed->Certificate(), Keys().c);
  // Owned contexts follow bundle order: the reused context for a, then the new one for c.
  EXPECT_EQ(state_.Current()->OwnedCertificates, (std::vector<CertificateContextPtr>{a, renewed}));

  // The same leaf with another key text is parsed again, and refused.
  auto wrong_key = Bundle(Id(10), Keys().a, {"a.example"});
  wrong_key.PrivateKeyPem = Keys().b.GetPrivateKey()->ToPem();
  const auto result = applier_.Apply(Bootstrap({}, {wrong_key}, 3));
  ASSERT_EQ(result.Errors().size(), 1u);
  EXPECT_THAT(result.Errors()[0], HasSubstr(" could not be parsed: "));
}

// A WAF rule whose content is unchanged keeps the same compiled object even when the site's host
// names change; editing one pattern rebuilds only that rule.
TEST_F(BootstrapApplierTest, AnUnchangedWafRuleKeepsItsCompiledFormAcrossApplies) {
  auto site = Site(Id(1), "a.example");
  site.WafRules =
      ListOf<models::WafRuleModel>({Rule(Id(70), 1, true, "^/a"), Rule(Id(71), 2, true, "^/b")});
  ASSERT_TRUE(applier_.Apply(Bootstrap({site})).Applied());
  const auto before = state_.GetSite(std::string_view("a.example"))->WafRules;
  ASSERT_EQ(before.size(), 2u);

  (*site.WafRules)[1]->PathPattern = "^/c";
  site.HostNames = Names({"b.example"});
  ASSERT_TRUE(applier_.Apply(Bootstrap({site}, {}, 2)).Applied());
  const auto after = state_.GetSite(std::string_view("b.example"))->WafRules;
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(after[1]->RuleId, Id(71));
}

// Route Id(101) points at the absent cluster Id(299), the bundle has no host names, and the rule's
// regex is invalid. All three steps still run, and their errors arrive in step order: structure,
// certificates, then WAF rules.
TEST_F(BootstrapApplierTest, AllThreeStepsReportInOneResult) {
  auto site = Site(Id(1), "a.example");
  site.Routes->emplace_back(Route(Id(101), Id(299)));
  site.WafRules = ListOf<models::WafRuleModel>({Rule(Id(70), 1, true, "(")});
  auto bundle = Bundle(Id(10), Keys().a, {});
  const auto result = applier_.Apply(Bootstrap({site}, {bundle}));
  ASSERT_EQ(result.Errors().size(), 3u);
  EXPECT_THAT(result.Errors()[0], HasSubstr("references unknown cluster"));
  EXPECT_EQ(result.Errors()[1],
            "Certificate 00000000-0000-4000-8000-000000000010 bundle has no host names.");
  EXPECT_THAT(result.Errors()[2], StartsWith("WAF rule "));
}

// Listens only to the Tallwick.Worker source and keeps every finished span. It then applies one
// sound and one broken bootstrap, which must give one span each, one success, one rejection and
// two duration samples.
TEST_F(BootstrapApplierTest, RecordsTheSpanCountersAndDuration) {
  platform::telemetry::InMemoryMetricCollector metrics({.meter_names = {"Tallwick.Worker"}});
  std::vector<std::shared_ptr<platform::telemetry::Activity>> spans;
  platform::telemetry::ActivityListenerCallbacks callbacks;
  callbacks.should_listen_to = [](const platform::telemetry::ActivitySource& s) {
    return s.Name() == "Tallwick.Worker";
  };
  callbacks.on_stopped = [&](platform::telemetry::Activity& a) {
    spans.push_back(a.shared_from_this());
  };
  platform::telemetry::ActivityListener listener(std::move(callbacks));
  listener.Start();

  // Route and cluster ids are unique across the sites, as the proxy engine requires.
  auto second = Site(Id(2), "b.example");
  second.Routes = ListOf<models::RouteModel>({Route(Id(101), Id(201))});
  second.Clusters = ListOf<models::ClusterModel>({Cluster(Id(201), {true})});
  ASSERT_TRUE(applier_.Apply(Bootstrap({Site(Id(1), "a.example"), second}, {}, 7)).Applied());
  auto broken = Site(Id(1), "a.example");
  // With no clusters, the site's route points at an unknown cluster, so this apply is rejected.
  broken.Clusters = ListOf<models::ClusterModel>({});
  ASSERT_FALSE(applier_.Apply(Bootstrap({broken}, {}, 8)).Applied());
  listener.Dispose();

  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]->OperationName(), "worker.bootstrap.apply");
  EXPECT_EQ(spans[0]->Kind(), platform::telemetry::ActivityKind::kInternal);
  using Stored = platform::telemetry::StoredTagValue;
  EXPECT_EQ(*spans[0]->GetTagItem("bootstrap.config_generation"), Stored(std::int64_t{7}));
  EXPECT_EQ(*spans[0]->GetTagItem("bootstrap.certificate_generation"), Stored(std::int64_t{107}));
  EXPECT_EQ(*spans[0]->GetTagItem("bootstrap.site_count"), Stored(std::int64_t{2}));
  // The rejected apply still records a span, with its own site count of one.
  EXPECT_EQ(*spans[1]->GetTagItem("bootstrap.site_count"), Stored(std::int64_t{1}));

  const auto succeeded = metrics.Find("tallwick.worker.reconcile_succeeded_total");
  const auto rejected = metrics.Find("tallwick.worker.reconcile_rejected_total");
  const auto duration = metrics.Find("tallwick.worker.reconcile_duration_ms");
  ASSERT_TRUE(succeeded && rejected && duration);
  EXPECT_EQ(std::get<std::int64_t>(succeeded->value), 1);
  EXPECT_EQ(std::get<std::int64_t>(rejected->value), 1);
  EXPECT_EQ(std::get<platform::telemetry::HistogramPoint>(duration->value).count, 2u);
}

// --- ValidateStructure -------------------------------------------------------------------------

TEST(BootstrapApplierValidateStructure, EnabledRoutesNeedAKnownClusterWithAnEnabledDestination) {
  // Each row gives a site's routes and clusters and the exact errors expected. Disabled routes are
  // never checked. An enabled route needs an existing cluster with at least one enabled
  // destination, and each offending route gets its own error. When two clusters share an id, only
  // the first counts.
  const std::string site = "Site 00000000-0000-4000-8000-000000000001";
  const std::string no_destinations =
      " has no enabled destinations but is required by enabled route ";
  struct Row {
    const char* name;
    std::vector<models::RouteModel> routes;
    std::vector<models::ClusterModel> clusters;
    std::vector<std::string> errors;
  };
  const std::vector<Row> rows = {
      {"sound", {Route(Id(100), Id(200))}, {Cluster(Id(200), {false, true})}, {}},
      {"disabled route to an unknown cluster", {Route(Id(100), Id(299), false)}, {}, {}},
      {"enabled route to an unknown cluster",
       {Route(Id(100), Id(299))},
       {Cluster(Id(200), {true})},
       {site + " route 00000000-0000-4000-8000-000000000100 references unknown cluster "
               "00000000-0000-4000-8000-000000000299."}},
      {"cluster only disabled routes use, without enabled destinations",
       {Route(Id(100), Id(200), false)},
       {Cluster(Id(200), {false})},
       {}},
      {"two enabled routes to a cluster without destinations",
       {Route(Id(100), Id(200)), Route(Id(101), Id(200))},
       {Cluster(Id(200), {})},
       {site + " cluster 00000000-0000-4000-8000-000000000200" + no_destinations +
            "00000000-0000-4000-8000-000000000100.",
        site + " cluster 00000000-0000-4000-8000-000000000200" + no_destinations +
            "00000000-0000-4000-8000-000000000101."}},
      {"the first cluster of an id counts",
       {Route(Id(100), Id(200))},
       {Cluster(Id(200), {false}), Cluster(Id(200), {true})},
       {site + " cluster 00000000-0000-4000-8000-000000000200" + no_destinations +
        "00000000-0000-4000-8000-000000000100."}},
  };
  // Each row starts from a fresh builder site and replaces only its routes and clusters.
  for (const Row& row : rows) {
    auto s = Site(Id(1), "a.example");
    s.Routes = ListOf(row.routes);
    s.Clusters = ListOf(row.clusters);
    EXPECT_EQ(Validate(*Bootstrap({s})), row.errors) << row.name;
  }
}

// --- ParseCertificateBundles -------------------------------------------------------------------

TEST(BootstrapApplierParseCertificateBundles, ReportsEveryBundleProblemAndBindsTheRest) {
  // A mismatched key or a leaf that is not a certificate fails parsing, and a damaged chain fails
  // chain parsing. A blank chain is accepted. Empty, absent or whitespace-only names are reported
  // once per entry. A name bound twice, within one bundle or across two, is reported while the
  // first binding stays. Names are lowercased and lose a trailing dot, wildcards included.
  const Material& keys = Keys();
  const std::string id = "Certificate 00000000-0000-4000-8000-000000000010";
  auto mismatched_key = Bundle(Id(10), keys.a, {"a.example"});
  mismatched_key.PrivateKeyPem = keys.b.GetPrivateKey()->ToPem();
  auto no_certificate = Bundle(Id(10), keys.a, {"a.example"});
  no_certificate.LeafCertificatePem = "not a certificate";
  auto broken_chain = Bundle(Id(10), keys.a, {"a.example"});
  // A PEM block whose body is not a certificate, so only the chain step fails.
  broken_chain.ChainPem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto blank_chain = Bundle(Id(10), keys.a, {"a.example"});
  // A chain of only whitespace counts as no chain, and the bundle binds normally.
  blank_chain.ChainPem = " \n ";

  struct Row {
    const char* name;
    std::vector<models::CertificateBundleModel> bundles;
    std::vector<std::string> error_prefixes;  // each error starts with its prefix
    std::vector<std::string> hosts;           // the bound names
  };
  const std::vector<Row> rows = {
      {"sound, wildcard kept",
       {Bundle(Id(10), keys.a, {"a.example", "*.A.example"})},
       {},
       {"*.a.example", "a.example"}},
      {"blank chain", {blank_chain}, {}, {"a.example"}},
      {"key of another certificate", {mismatched_key}, {id + " could not be parsed: "}, {}},
      {"no certificate", {no_certificate}, {id + " could not be parsed: "}, {}},
      {"broken chain", {broken_chain}, {id + " chain could not be parsed: "}, {}},
      {"no host names", {Bundle(Id(10), keys.a, {})}, {id + " bundle has no host names."}, {}},
      {"absent host names list",
       {[&] {
         // The host name list itself is absent rather than empty, and it gives the same error as
         // an empty list.
         auto b = Bundle(Id(10), keys.a, {});
         b.HostNames.reset();
         return b;
       }()},
       {id + " bundle has no host names."},
       {}},
      {"a name twice in one bundle",
       {Bundle(Id(10), keys.a, {"a.example", "A.EXAMPLE."})},
       {"Host name 'a.example' is bound to more than one certificate bundle."},
       {"a.example"}},
      {"an empty and an absent name next to a valid one",
       {Bundle(Id(10), keys.a, {"  ", std::nullopt, "a.example"})},
       {id + " bundle has an empty host name.", id + " bundle has an empty host name."},
       {"a.example"}},
      {"a name of Unicode white space only",
       {Bundle(Id(10), keys.a,
               {"\xC2\xA0",
                "\xE3\x80\x80"
                "a.example\xE2\x80\x83"})},
       {id + " bundle has an empty host name."},
       {"a.example"}},
      {"a name in two bundles",
       {Bundle(Id(10), keys.a, {"a.example"}), Bundle(Id(11), keys.b, {"a.example", "b.example"})},
       {"Host name 'a.example' is bound to more than one certificate bundle."},
       {"a.example", "b.example"}},
      {"a failed bundle's names are not examined",
       {mismatched_key, Bundle(Id(11), keys.a, {"a.example"})},
       {id + " could not be parsed: "},
       {"a.example"}},
  };
  // Each row is parsed alone. Errors are compared by count and prefix, and the bound names are
  // sorted before comparison.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bootstrap = Bootstrap({}, row.bundles);
    std::vector<std::string> errors;
    const auto parsed = BootstrapApplier::ParseCertificateBundles(*bootstrap, errors);
    ASSERT_EQ(errors.size(), row.error_prefixes.size()) << ::testing::PrintToString(errors);
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_THAT(errors[i], StartsWith(row.error_prefixes[i]));
      // The library's failure text follows the prefix.
      if (row.error_prefixes[i].ends_with(": ")) {
        EXPECT_GT(errors[i].size(), row.error_prefixes[i].size());
      }
    }
    std::vector<std::string> hosts;
    for (const auto& [host, context] : parsed.by_host)
      hosts.push_back(host);
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, row.hosts);
  }
}

// When two bundles claim one name, the first bundle's context stays bound. Both contexts are still
// built and owned, and one error is reported.
TEST(BootstrapApplierParseCertificateBundles, TheFirstBindingOfANameStays) {
  auto bootstrap = Bootstrap({}, {Bundle(Id(10), Keys().a, {"shared.example"}),
                                  Bundle(Id(11), Keys().b, {"shared.example"})});
  std::vector<std::string> errors;
  const auto parsed = BootstrapApplier::ParseCertificateBundles(*bootstrap, errors);
  EXPECT_EQ((*parsed.by_host.Find("shared.example"))->Certificate(), Keys().a);
  // Both contexts were built: the bootstrap is rejected, and both go with it.
  EXPECT_EQ(parsed.owned.size(), 2u);
  EXPECT_EQ(errors.size(), 1u);
}

TEST(BootstrapApplierParseCertificateBundles, ManyBundlesKeepBundleOrderInErrorsAndBindings) {
  // Enough bundles to be built on several threads.
  constexpr int kBundles = 1100;
  std::vector<models::CertificateBundleModel> bundles;
  std::vector<std::string> expected_prefixes;
  for (int i = 0; i < kBundles; ++i) {
    auto bundle = Bundle(Id(1000 + i), i % 2 == 0 ? Keys().a : Keys().b,
                         {"host" + std::to_string(i) + ".example"});
    // i = 7, 257, 507, 757 and 1007: five bundles get c's key, fail to parse and build no context.
    if (i % 250 == 7) {
      bundle.PrivateKeyPem = Keys().c.GetPrivateKey()->ToPem();
      expected_prefixes.push_back("Certificate " + Id(1000 + i).ToString() +
                                  " could not be parsed: ");
    }
    // i = 11, 311, 611 and 911: four bundles claim host8.example, which bundle 8 already bound, so
    // each reports a duplicate.
    if (i % 300 == 11) {
      bundle.HostNames = Names({"host8.example"});
      expected_prefixes.push_back("Host name 'host8.example' is bound to more than one");
    }
    bundles.push_back(std::move(bundle));
  }
  std::vector<std::string> errors;
  const auto parsed = BootstrapApplier::ParseCertificateBundles(*Bootstrap({}, bundles), errors);
  ASSERT_EQ(errors.size(), expected_prefixes.size()) << ::testing::PrintToString(errors);
  for (std::size_t i = 0; i < errors.size(); ++i)
    EXPECT_THAT(errors[i], StartsWith(expected_prefixes[i]));
  // 1100 minus the five failed bundles; the duplicate-name bundles still own a context.
  EXPECT_EQ(parsed.owned.size(), kBundles - 5u);
  EXPECT_EQ((*parsed.by_host.Find("host1098.example"))->Certificate(), Keys().a);
  EXPECT_EQ((*parsed.by_host.Find("host1099.example"))->Certificate(), Keys().b);
  // Bundle 257 failed to parse, so its name is never bound.
  EXPECT_EQ(parsed.by_host.Find("host257.example"), nullptr);
}

// --- CompileSites ------------------------------------------------------------------------------

TEST(BootstrapApplierCompileSites, EnabledRulesInStableOrderAndTheLaterSiteTakesASharedHost) {
  // The first site is disabled but still compiled. Its host list holds a mixed-case name with a
  // trailing dot, a shared name, an empty entry and an absent entry, and the empty and absent
  // entries cause no error. Enabled rules are sorted by Order, with ties kept in input order (71
  // before 74). The disabled rule 73 is dropped, and the later site wins the shared name.
  auto first = Site(Id(1), "first.example");
  first.HostNames = Names({"First.Example.", "shared.example", "", std::nullopt});
  first.Status = models::ResourceStatusModel::Disabled;
  first.WafRules =
      ListOf<models::WafRuleModel>({Rule(Id(71), 5), Rule(Id(72), 1), Rule(Id(73), 0, false),
                                    Rule(Id(74), 5), Rule(Id(75), -3)});
  auto second = Site(Id(2), "second.example");
  second.HostNames = Names({"shared.example"});

  std::vector<std::string> errors;
  const auto sites = BootstrapApplier::CompileSites(*Bootstrap({first, second}), errors);
  EXPECT_THAT(errors, IsEmpty());
  // Two hosts: first.example and shared.example; the empty and absent entries bind nothing.
  ASSERT_EQ(sites.Size(), 2u);
  const SiteHostInfoPtr& served = *sites.Find("first.example");
  EXPECT_EQ(served->SiteId, Id(1));  // a disabled site is served like any other
  std::vector<Guid> order;
  for (const auto& rule : served->WafRules)
    order.push_back(rule->RuleId);
  EXPECT_THAT(order, ElementsAre(Id(75), Id(72), Id(71), Id(74)));
  EXPECT_EQ((*sites.Find("shared.example"))->SiteId, Id(2));
}

// Every problem is reported in rule order, and within a rule the CIDR error comes before the
// pattern error. With both rules failing, the site is still compiled but holds no rules.
TEST(BootstrapApplierCompileSites, EveryErrorOfEveryRuleIsReported) {
  auto site = Site(Id(1), "a.example");
  auto bad = Rule(Id(70), 0, true, "(");
  bad.SourceCidrs = Names({"10.0.0.0/8", "nonsense"});
  site.WafRules = ListOf<models::WafRuleModel>({bad, Rule(Id(71), 1, true, "[")});
  std::vector<std::string> errors;
  const auto sites = BootstrapApplier::CompileSites(*Bootstrap({site}), errors);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(
      errors[0],
      "WAF rule 00000000000040008000000000000070 'rule': SourceCidrs entry 'nonsense' is not a "
      "valid CIDR.");
  EXPECT_THAT(errors[1],
              StartsWith("WAF rule 00000000000040008000000000000070 'rule': PathPattern"));
  EXPECT_THAT(errors[2],
              StartsWith("WAF rule 00000000000040008000000000000071 'rule': PathPattern"));
  EXPECT_TRUE((*sites.Find("a.example"))->WafRules.empty());
}

}  // namespace
}  // namespace tallwick::worker::state
