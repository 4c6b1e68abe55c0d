/*
 * Tests for per-site pinning of upstream certificate authorities. UpstreamCaStore imports each
 * site's CA texts into a map from site id to certificates. PinnedUpstreamCaValidator checks a leaf
 * against the pinned certificates alone. PinnedUpstreamHttpClientFactory installs a server
 * certificate check on the client settings that, at each handshake, looks up the site's roots in
 * the store: it validates against them when there are any and otherwise falls back to the TLS
 * layer's own verdict. The factory fixture links one store to one factory, so pinning after
 * configuring still changes the check.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/memory_log_sink.h"
#include "fixtures/test_ca.h"
#include "platform/logging/log_record.h"
#include "worker/upstream/pinned_upstream_ca_validator.h"
#include "worker/upstream/pinned_upstream_http_client_factory.h"
#include "worker/upstream/upstream_ca_store.h"

namespace tallwick::worker::upstream {
namespace {

using platform::Guid;
using platform::crypto::Certificate;
using platform::crypto::CertificateCollection;
using platform::http::client::HttpClientHandlerSettings;
using platform::http::client::ServerCertificateInfo;
using platform::logging::LogLevel;
using platform::proxy::ForwarderHttpClientContext;
using platform::proxy::HttpClientSettings;
using testing::CapturedLogs;
using testing::TestCa;

// The log messages below name these sites in hyphenated lower-case form.
const Guid kSite = Guid::Parse("0a1b2c3d-0000-4000-8000-00000000000a");
const Guid kOtherSite = Guid::Parse("0a1b2c3d-0000-4000-8000-00000000000b");
// Used to tell the factory's log records apart from the store's "Applier" warnings that Pin
// produces.
constexpr const char* kFactoryCategory = "Tallwick.Worker.Runtime.PinnedUpstreamHttpClientFactory";
// A block labelled as a certificate whose content is no certificate.
constexpr const char* kBrokenPem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// The authorities are shared by all tests: making keys is the slow part.
struct Authorities {
  // root and other are unrelated roots, and intermediate is signed by root.
  TestCa root = TestCa::CreateRoot("Pinned Root");
  TestCa other = TestCa::CreateRoot("Other Root");
  TestCa intermediate = root.CreateIntermediate("Pinned Intermediate");
};
// A function-local static, so the keys are made once, on first use, and then shared by every test.
const Authorities& Cas() {
  static const Authorities cas;
  return cas;
}

// The thumbprint defaults to "THUMB". The store's warning names the thumbprint, which is why the
// broken rows set "AB12" and "CD34".
models::UpstreamCaModel Authority(std::string pem, std::string thumbprint = "THUMB") {
  models::UpstreamCaModel ca;
  ca.SiteId = kSite;
  ca.Pem = std::move(pem);
  ca.ThumbprintSha256 = std::move(thumbprint);
  return ca;
}

// The authority list is emplaced even when empty, so the site always has a present list.
models::SiteModel Site(Guid id, std::vector<models::UpstreamCaModel> authorities) {
  models::SiteModel site;
  site.SiteId = id;
  site.UpstreamCertificateAuthorities.emplace();
  for (auto& a : authorities)
    site.UpstreamCertificateAuthorities->emplace_back(std::move(a));
  return site;
}

models::List<models::SiteModel> Sites(std::vector<models::SiteModel> sites) {
  // std::in_place makes the list present but empty before the sites are added.
  models::List<models::SiteModel> list{std::in_place};
  for (auto& s : sites)
    list->emplace_back(std::move(s));
  return list;
}

// Returns 0 when the site has no entry in the current map.
std::size_t RootCount(const UpstreamCaStore& store, Guid site) {
  const auto map = store.Current();
  const auto it = map->find(site);
  return it == map->end() ? 0 : it->second.size();
}

// --- UpstreamCaStore --------------------------------------------------------------------------

TEST(UpstreamCaStore, ImportsEveryCertificateOfEveryAuthorityAndSkipsBrokenOnes) {
  const std::string root_pem = Cas().root.AuthorityPem();
  const std::string other_pem = Cas().other.AuthorityPem();
  // roots counts certificates, not authorities: one text holding two certificate blocks gives 2.
  struct Row {
    const char* name;
    std::vector<models::UpstreamCaModel> authorities;
    std::size_t roots;
    std::vector<std::string> warnings;
  };
  // A text with no certificate block imports nothing and logs nothing. A labelled block that fails
  // to parse is skipped with a warning while the other authorities still import.
  const std::vector<Row> rows = {
      {"two certificates in one text", {Authority(root_pem + other_pem)}, 2, {}},
      {"one importable and one broken",
       {Authority(root_pem), Authority(kBrokenPem, "AB12")},
       1,
       {"Failed to import upstream CA AB12 for site 0a1b2c3d-0000-4000-8000-00000000000a; "
        "skipping."}},
      {"a text without certificates", {Authority("no pem here")}, 0, {}},
      {"only a broken one",
       {Authority(kBrokenPem, "CD34")},
       0,
       {"Failed to import upstream CA CD34 for site 0a1b2c3d-0000-4000-8000-00000000000a; "
        "skipping."}},
      {"no authorities", {}, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedLogs logs;
    UpstreamCaStore store;
    store.Apply(Sites({Site(kSite, row.authorities)}), logs.factory.CreateLogger("Applier"));
    EXPECT_EQ(RootCount(store, kSite), row.roots);
    // A site gets a map entry only when at least one certificate was imported, so rows with 0
    // roots leave the map empty.
    EXPECT_EQ(store.Current()->size(), row.roots > 0 ? 1u : 0u);
    EXPECT_EQ(logs.sink->Messages(), row.warnings);
    for (const auto& record : logs.sink->Records()) {
      EXPECT_EQ(record->Level(), LogLevel::Warning);
      EXPECT_EQ(record->Category(), "Applier");
      // Each warning carries exactly one exception, the one from the failed import.
      EXPECT_EQ(record->Exceptions().size(), 1u);
    }
  }
}

TEST(UpstreamCaStore, EachApplyReplacesTheWholeMapAndHoldersKeepTheOldOne) {
  CapturedLogs logs;
  const auto logger = logs.factory.CreateLogger("Applier");
  UpstreamCaStore store;
  // The store starts with an empty map.
  EXPECT_TRUE(store.Current()->empty());
  store.Apply(Sites({Site(kSite, {Authority(Cas().root.AuthorityPem())}),
                     Site(kOtherSite, {Authority(Cas().other.AuthorityPem())})}),
              logger);
  EXPECT_EQ(RootCount(store, kSite), 1u);
  EXPECT_EQ(RootCount(store, kOtherSite), 1u);

  // Keeps the snapshot from the first Apply to show that a later Apply leaves it untouched.
  const auto held = store.Current();
  // A later site with the same id replaces the earlier entry; a site left out loses its roots.
  store.Apply(
      Sites({Site(kSite, {Authority(Cas().root.AuthorityPem())}),
             Site(kSite, {Authority(Cas().other.AuthorityPem() + Cas().root.AuthorityPem())})}),
      logger);
  // The second kSite entry wins and contributes two certificates, not three and not one.
  EXPECT_EQ(RootCount(store, kSite), 2u);
  EXPECT_EQ(RootCount(store, kOtherSite), 0u);
  // The held snapshot still has kOtherSite and its root, although the current map has dropped
  // them.
  EXPECT_EQ(held->at(kOtherSite).front(), Cas().other.Authority());

  // A text imported by the previous apply is taken over, not parsed again.
  store.Apply(Sites({Site(kOtherSite,
                          {Authority(Cas().other.AuthorityPem() + Cas().root.AuthorityPem())})}),
              logger);
  // A copy of the certificate list, so the comparison below does not depend on the current map.
  const auto before = store.Current()->at(kOtherSite);
  store.Apply(Sites({Site(kOtherSite,
                          {Authority(Cas().other.AuthorityPem() + Cas().root.AuthorityPem())})}),
              logger);
  // Comparing native handles rather than the certificates is what distinguishes a reused import
  // from an equal fresh one.
  EXPECT_EQ(store.Current()->at(kOtherSite).front().NativeHandle(), before.front().NativeHandle());

  // Dispose leaves an empty current map.
  store.Dispose();
  EXPECT_TRUE(store.Current()->empty());
}

// --- PinnedUpstreamCaValidator ----------------------------------------------------------------

TEST(PinnedUpstreamCaValidator, ChainsOnlyThroughThePinnedCertificates) {
  const Authorities& cas = Cas();
  // Every leaf is issued for the same name, so only the issuer differs between rows.
  const Certificate direct = cas.root.IssueServer({"upstream.example"});
  const Certificate foreign = cas.other.IssueServer({"upstream.example"});
  const Certificate below_intermediate = cas.intermediate.IssueServer({"upstream.example"});
  const Certificate& root = cas.root.Authority();
  const Certificate& intermediate = cas.intermediate.Authority();
  struct Row {
    const char* name;
    const Certificate& leaf;
    CertificateCollection roots;
    bool valid;
  };
  // Only the leaf and the pinned set are given, so every certificate above the leaf must come from
  // roots.
  const Row rows[] = {
      {"issued by the pinned root", direct, {root}, true},
      {"issued by the pinned root, another root pinned too",
       direct,
       {cas.other.Authority(), root},
       true},
      {"issued by another authority", foreign, {root}, false},
      // The server's intermediates are not used, so the intermediate must be pinned itself...
      {"below an intermediate that is not pinned", below_intermediate, {root}, false},
      {"below a pinned intermediate and its pinned root",
       below_intermediate,
       {intermediate, root},
       true},
      // ...and a pinned intermediate is no trust anchor on its own.
      {"below a pinned intermediate without its root", below_intermediate, {intermediate}, false},
      {"no roots", direct, {}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PinnedUpstreamCaValidator::Validate(row.leaf, row.roots), row.valid) << row.name;
  }
}

// The chain to the pinned root is sound, but the leaf's validity ended a day ago, so Validate must
// refuse it.
TEST(PinnedUpstreamCaValidator, RefusesAnExpiredLeafOfThePinnedRoot) {
  testing::LeafOptions options;
  options.dns_names = {"upstream.example"};
  options.not_before = testing::DaysFromNow(-10);
  options.not_after = testing::DaysFromNow(-1);
  const Certificate expired = Cas().root.Issue(options);
  EXPECT_FALSE(PinnedUpstreamCaValidator::Validate(expired, {Cas().root.Authority()}));
}

// --- PinnedUpstreamHttpClientFactory ----------------------------------------------------------

class PinnedFactoryTest : public ::testing::Test {
 protected:
  // store_ is declared before factory_, so it exists when the factory is constructed from it, and
  // logs_ is declared before both.
  PinnedFactoryTest() : factory_(store_, logs_.factory.CreateLogger(kFactoryCategory)) {}

  // Each call replaces the store's whole map with this one site. Pin(site, {}) therefore leaves
  // the site with no entry.
  void Pin(Guid site, const std::vector<const TestCa*>& authorities) {
    std::vector<models::UpstreamCaModel> models;
    for (const TestCa* ca : authorities)
      models.push_back(Authority(ca->AuthorityPem()));
    store_.Apply(Sites({Site(site, std::move(models))}), logs_.factory.CreateLogger("Applier"));
  }

  // Cluster "c1", with SiteId metadata only when given, and with accept-any client settings on
  // request.
  static ForwarderHttpClientContext Context(std::optional<std::string> site_id,
                                            bool accept_any = false) {
    ForwarderHttpClientContext context;
    context.cluster_id = "c1";
    if (site_id) context.new_metadata.emplace("SiteId", *site_id);
    if (accept_any) {
      context.new_client_settings =
          HttpClientSettings{.dangerous_accept_any_server_certificate = true};
    }
    return context;
  }

  HttpClientHandlerSettings Configure(const ForwarderHttpClientContext& context) {
    HttpClientHandlerSettings settings;
    factory_.ConfigureHandler(context, settings);
    return settings;
  }

  // The check's verdict on `leaf` for a connection to "upstream.example", with the TLS layer's own
  // verdicts given.
  static bool Check(const HttpClientHandlerSettings& settings, const Certificate& leaf,
                    bool host_name_matches, bool chain_trusted) {
    // The chain holds only the leaf, and the host name is fixed to "upstream.example", the name
    // every test leaf is issued for.
    const std::vector<Certificate> chain{leaf};
    return settings.server_certificate_check(
        ServerCertificateInfo{"upstream.example", leaf, chain, host_name_matches, chain_trusted});
  }

  // Keeps only the factory's messages, leaving out the store's warnings from Pin.
  std::vector<std::string> FactoryMessages() const {
    std::vector<std::string> messages;
    for (const auto& record : logs_.sink->Records()) {
      if (record->Category() == kFactoryCategory) messages.emplace_back(record->Message());
    }
    return messages;
  }

  CapturedLogs logs_;
  UpstreamCaStore store_;
  PinnedUpstreamHttpClientFactory factory_;
};

TEST_F(PinnedFactoryTest, NoCheckForAcceptAnyOrWithoutAUsableSiteId) {
  Pin(kSite, {&Cas().root});
  const std::string site_n = kSite.ToStringN();
  struct Row {
    const char* name;
    ForwarderHttpClientContext context;
    bool accept_any;
  };
  // Only the unhyphenated form of exactly 32 hex digits counts as a usable SiteId; the hyphenated
  // form, 31 digits and a non-hex digit all leave no check.
  const Row rows[] = {
      {"accept any, pinned roots", Context(site_n, true), true},
      {"no SiteId metadata", Context(std::nullopt), false},
      {"SiteId in the hyphenated form", Context(kSite.ToString()), false},
      {"SiteId of 31 digits", Context(site_n.substr(1)), false},
      {"SiteId with a non-hex digit", Context("x" + site_n.substr(1)), false},
  };
  for (const Row& row : rows) {
    const HttpClientHandlerSettings settings = Configure(row.context);
    // No custom check is installed, and accept-any is carried over only from the cluster's
    // settings.
    EXPECT_FALSE(settings.server_certificate_check) << row.name;
    EXPECT_EQ(settings.accept_any_server_certificate, row.accept_any) << row.name;
    // The standard configuration still applies.
    EXPECT_EQ(settings.alpn_protocols, std::vector<std::string>{"http/1.1"}) << row.name;
  }
  // None of these configurations logs a pinning message.
  EXPECT_TRUE(FactoryMessages().empty());
}

// With a usable SiteId but no pinned roots, a check is still installed. It accepts only when both
// TLS verdicts are true.
TEST_F(PinnedFactoryTest, WithoutRootsTheStandardVerdictDecides) {
  const HttpClientHandlerSettings settings = Configure(Context(kSite.ToStringN()));
  ASSERT_TRUE(settings.server_certificate_check);
  const Certificate leaf = Cas().other.IssueServer({"upstream.example"});
  EXPECT_TRUE(Check(settings, leaf, true, true));
  EXPECT_FALSE(Check(settings, leaf, false, true));
  EXPECT_FALSE(Check(settings, leaf, true, false));
  EXPECT_FALSE(Check(settings, leaf, false, false));
  // No pinning message without roots, and no warning from the standard path.
  EXPECT_TRUE(FactoryMessages().empty());
}

TEST_F(PinnedFactoryTest, PinnedRootsDecideTheChainAndTheHostNameStillCounts) {
  Pin(kSite, {&Cas().root});
  // Upper-case digits parse as well.
  std::string site_n = kSite.ToStringN();
  for (char& c : site_n)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The pinning message is logged once, at configure time, with the count of roots and the site in
  // hyphenated form.
  const HttpClientHandlerSettings settings = Configure(Context(site_n));
  ASSERT_TRUE(settings.server_certificate_check);
  EXPECT_EQ(
      FactoryMessages(),
      std::vector<std::string>{
          "Pinning 1 upstream CA(s) for cluster c1 (site 0a1b2c3d-0000-4000-8000-00000000000a)."});

  const Certificate pinned = Cas().root.IssueServer({"upstream.example"});
  const Certificate foreign = Cas().other.IssueServer({"upstream.example"});
  struct Row {
    const char* name;
    const Certificate& leaf;
    bool host_name_matches;
    bool chain_trusted;
    bool accepted;
    std::optional<std::string> errors;  // the warning's policy errors, when one is logged
  };
  // A rejected pinned leaf is refused without a warning. A rejected foreign leaf logs one warning
  // whose policy errors list the name mismatch before the chain errors, or "None" when the TLS
  // layer saw no error.
  const Row rows[] = {
      // The system trust store's verdict plays no part with pinned roots.
      {"pinned, host matches, untrusted by the system", pinned, true, false, true, std::nullopt},
      {"pinned, host matches, trusted by the system", pinned, true, true, true, std::nullopt},
      {"pinned, wrong host", pinned, false, false, false, std::nullopt},
      {"foreign, host matches, trusted by the system", foreign, true, true, false, "None"},
      {"foreign, host matches", foreign, true, false, false, "RemoteCertificateChainErrors"},
      {"foreign, wrong host", foreign, false, false, false,
       "RemoteCertificateNameMismatch, RemoteCertificateChainErrors"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counts the messages before the check so each row looks only at what its own check logged.
    const std::size_t before = FactoryMessages().size();
    EXPECT_EQ(Check(settings, row.leaf, row.host_name_matches, row.chain_trusted), row.accepted);
    const auto messages = FactoryMessages();
    if (!row.errors) {
      EXPECT_EQ(messages.size(), before);
      continue;
    }
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(
        messages.back(),
        "Upstream TLS cert for cluster c1 (site 0a1b2c3d-0000-4000-8000-00000000000a) did not "
        "chain to any of 1 pinned CA(s). Subject=" +
            row.leaf.Subject() + ", SslPolicyErrors=" + *row.errors + ".");
    // The warning is logged at Warning level.
    EXPECT_EQ(logs_.sink->Records().back()->Level(), LogLevel::Warning);
  }
}

TEST_F(PinnedFactoryTest, TheCheckReadsTheRootsCurrentAtEachHandshake) {
  // Built while the store is empty: no pinning message, yet later roots apply.
  const HttpClientHandlerSettings settings = Configure(Context(kSite.ToStringN()));
  const Certificate from_root = Cas().root.IssueServer({"upstream.example"});
  const Certificate from_other = Cas().other.IssueServer({"upstream.example"});

  Pin(kSite, {&Cas().root});
  // Accepted even though the TLS layer does not trust the chain, because the pinned root decides.
  EXPECT_TRUE(Check(settings, from_root, true, false));
  EXPECT_FALSE(Check(settings, from_other, true, true));

  Pin(kSite, {&Cas().other});
  // After the roots are swapped, the same leaf is refused, which shows the check read the new map.
  EXPECT_FALSE(Check(settings, from_root, true, false));
  EXPECT_TRUE(Check(settings, from_other, true, false));

  // All authorities removed: back to exactly the standard verdict.
  Pin(kSite, {});
  // With no roots, an untrusted chain is refused as the standard verdict says.
  EXPECT_FALSE(Check(settings, from_root, true, false));
  EXPECT_TRUE(Check(settings, from_root, true, true));

  const auto messages = FactoryMessages();
  // Two warnings in all: one for from_other while root was pinned and one for from_root while
  // other was pinned. There is no pinning message, since configure ran on an empty store.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("Upstream TLS cert for cluster c1")) << messages[0];
}

}  // namespace
}  // namespace tallwick::worker::upstream
