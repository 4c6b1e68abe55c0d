// Applying a large bootstrap: 10,000 sites (each one route, one cluster with one destination and
// two WAF rules, one upstream authority for every tenth site) and 10,000 certificate bundles.
//
// Generating 10,000 RSA keys would take minutes, so eight RSA-2048 leaves (issued by one
// intermediate, sent as every bundle's chain) are made once and their texts reused under distinct
// host names. A first apply still parses every leaf and key and builds every server context (only
// the chain text, which real bundles share just as much, is parsed once); a re-apply finds all
// bundles unchanged, as it would with distinct texts.
//
// Measured on an 8-core machine (release build, OpenSSL 3.0, jemalloc as the worker runs with): a
// first apply 0.7 s (the certificates parsed on one thread per core, each in a library context of
// its own, about 0.25 ms of OpenSSL work per bundle, while the sites and their WAF rules compile
// on another thread, about 0.55 s); a re-apply with nothing or 1% of the certificates changed
// 0.12 to 0.13 s.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/certificate_builder.h"
#include "platform/crypto/distinguished_name.h"
#include "platform/crypto/private_key.h"
#include "platform/logging/logger.h"
#include "platform/proxy/proxy_config_validator.h"
#include "worker/state/bootstrap_applier.h"

namespace tallwick::worker::state {
namespace {

using platform::DateTimeOffset;
using platform::Guid;
using platform::crypto::Certificate;
using platform::crypto::CertificateProfile;
using platform::crypto::PrivateKey;

constexpr int kSites = 10'000;
constexpr int kBundles = 10'000;
constexpr int kDistinctKeys = 8;

Guid IdOf(int kind, int i) {
  std::array<std::uint8_t, 16> b{};
  b[0] = static_cast<std::uint8_t>(kind);
  for (int k = 0; k < 4; ++k)
    b[static_cast<std::size_t>(4 + k)] = static_cast<std::uint8_t>(i >> (8 * k));
  return Guid(b);
}

CertificateProfile Profile(const std::string& name, bool authority) {
  CertificateProfile profile;
  profile.subject = platform::crypto::DistinguishedName::Parse("CN=" + name);
  if (!authority) profile.dns_names = {name};
  profile.not_before = DateTimeOffset::UtcNow().AddTicks(-DateTimeOffset::kTicksPerDay);
  profile.not_after = DateTimeOffset::UtcNow().AddTicks(90 * DateTimeOffset::kTicksPerDay);
  profile.certificate_authority = authority;
  profile.key_usage = authority ? platform::crypto::KeyUsage::KeyCertSign
                                : platform::crypto::KeyUsage::DigitalSignature;
  profile.key_identifiers = true;
  return profile;
}

struct Material {
  std::string root_pem;
  std::string chain_pem;
  std::vector<std::string> leaf_pems;
  std::vector<std::string> key_pems;
};

Material MakeMaterial() {
  Material m;
  const PrivateKey root_key = PrivateKey::GenerateEc();
  const Certificate root =
      platform::crypto::CreateSelfSigned(Profile("Bench Root", true), root_key);
  const PrivateKey intermediate_key = PrivateKey::GenerateEc();
  const Certificate intermediate =
      platform::crypto::IssueCertificate(Profile("Bench Intermediate", true),
                                         intermediate_key.GetPublicKey(), root)
          .WithPrivateKey(intermediate_key);
  m.root_pem = root.ToPem();
  m.chain_pem = intermediate.ToPem();
  for (int i = 0; i < kDistinctKeys; ++i) {
    const PrivateKey key = PrivateKey::GenerateRsa(2048);
    const std::string name = "leaf" + std::to_string(i) + ".example.com";
    m.leaf_pems.push_back(
        platform::crypto::IssueCertificate(Profile(name, false), key.GetPublicKey(), intermediate)
            .ToPem());
    m.key_pems.push_back(key.ToPem());
  }
  return m;
}

models::DestinationModel Destination(Guid id) {
  models::DestinationModel d;
  d.DestinationId = id;
  d.Address = "http://10.0.0.1:8080";
  return d;
}

models::UpstreamCaModel Authority(Guid site, const std::string& pem) {
  models::UpstreamCaModel ca;
  ca.SiteId = site;
  ca.Pem = pem;
  ca.ThumbprintSha256 = "BENCH";
  return ca;
}

// `renewed_every`: every so many bundles (0 for none) carry the next leaf and key instead, as
// after a renewal.
std::shared_ptr<const models::WorkerBootstrapModel> MakeBootstrap(const Material& m,
                                                                  int renewed_every = 0) {
  auto b = std::make_shared<models::WorkerBootstrapModel>();
  b->ConfigGeneration = 1000;
  b->CertificateGeneration = 2000;
  b->Sites.emplace();
  b->Certificates.emplace();
  for (int i = 0; i < kSites; ++i) {
    const std::string host = "site" + std::to_string(i) + ".example.com";
    models::SiteModel s;
    s.SiteId = IdOf(1, i);
    s.DisplayName = "Site " + std::to_string(i);
    s.HostNames = std::vector<models::Text>{host, "www." + host};
    models::ClusterModel c;
    c.ClusterId = IdOf(2, i);
    c.SiteId = s.SiteId;
    c.Destinations = std::vector<std::optional<models::DestinationModel>>{Destination(IdOf(3, i))};
    models::RouteModel r;
    r.RouteId = IdOf(4, i);
    r.SiteId = s.SiteId;
    r.ClusterId = c.ClusterId;
    s.Routes = std::vector<std::optional<models::RouteModel>>{r};
    s.Clusters = std::vector<std::optional<models::ClusterModel>>{c};
    models::WafRuleModel by_path;
    by_path.RuleId = IdOf(5, i);
    by_path.Name = "admin";
    by_path.PathPattern = "^/admin(/.*)?$";
    models::WafRuleModel by_source;
    by_source.RuleId = IdOf(6, i);
    by_source.Name = "office";
    by_source.Order = 1;
    by_source.SourceCidrs = std::vector<models::Text>{"10.0.0.0/8", "2001:db8::/32"};
    by_source.Methods = std::vector<models::Text>{"POST", "PUT"};
    s.WafRules = std::vector<std::optional<models::WafRuleModel>>{by_path, by_source};
    if (i % 10 == 0) {
      s.UpstreamCertificateAuthorities =
          std::vector<std::optional<models::UpstreamCaModel>>{Authority(s.SiteId, m.root_pem)};
    }
    b->Sites->emplace_back(std::move(s));
  }
  for (int i = 0; i < kBundles; ++i) {
    const std::string host = "site" + std::to_string(i) + ".example.com";
    models::CertificateBundleModel bundle;
    bundle.CertificateId = IdOf(7, i);
    bundle.HostNames = std::vector<models::Text>{host, "www." + host};
    const bool renewed = renewed_every > 0 && i % renewed_every == 0;
    const auto k = static_cast<std::size_t>((i + (renewed ? 1 : 0)) % kDistinctKeys);
    bundle.LeafCertificatePem = m.leaf_pems[k];
    bundle.ChainPem = m.chain_pem;
    bundle.PrivateKeyPem = m.key_pems[k];
    b->Certificates->emplace_back(std::move(bundle));
  }
  return b;
}

const Material& Keys() {
  static const Material material = MakeMaterial();
  return material;
}

const std::shared_ptr<const models::WorkerBootstrapModel>& Bootstrap() {
  static const auto bootstrap = MakeBootstrap(Keys());
  return bootstrap;
}

// The same bootstrap with one bundle in a hundred renewed.
const std::shared_ptr<const models::WorkerBootstrapModel>& RenewedBootstrap() {
  static const auto bootstrap = MakeBootstrap(Keys(), 100);
  return bootstrap;
}

// The shared instances a worker applies into.
struct Worker {
  RuntimeState runtime;
  upstream::InMemoryProxyConfigProvider proxy_config;
  upstream::UpstreamCaStore upstream_cas;
  BootstrapApplier applier{runtime, proxy_config, upstream_cas, platform::logging::Logger()};

  void Apply(benchmark::State& state,
             const std::shared_ptr<const models::WorkerBootstrapModel>& bootstrap) {
    const BootstrapApplyResult result = applier.Apply(bootstrap);
    if (!result.Applied()) state.SkipWithError(result.Errors().front().c_str());
  }
};

// The first apply after start: every bundle is parsed and gets its context. Each apply also
// releases the state of the one before, which is counted.
void BM_ApplyFirstBootstrap(benchmark::State& state) {
  const auto& bootstrap = Bootstrap();
  for (auto _ : state) {
    state.PauseTiming();
    auto worker = std::make_unique<Worker>();
    state.ResumeTiming();
    worker->Apply(state, bootstrap);
    state.PauseTiming();
    worker.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyFirstBootstrap)->Unit(benchmark::kMillisecond)->Iterations(2);

// A reconcile whose bootstrap changed no certificate: the controller sends them all again.
void BM_ApplyUnchangedBootstrap(benchmark::State& state) {
  const auto& bootstrap = Bootstrap();
  Worker worker;
  worker.Apply(state, bootstrap);
  for (auto _ : state)
    worker.Apply(state, bootstrap);
}
BENCHMARK(BM_ApplyUnchangedBootstrap)->Unit(benchmark::kMillisecond)->MinTime(3);

// Reconciles that each renew one certificate in a hundred (100 bundles parsed per apply).
void BM_ApplyBootstrapWithRenewals(benchmark::State& state) {
  Worker worker;
  worker.Apply(state, Bootstrap());
  bool renewed = false;
  for (auto _ : state) {
    renewed = !renewed;
    worker.Apply(state, renewed ? RenewedBootstrap() : Bootstrap());
  }
}
BENCHMARK(BM_ApplyBootstrapWithRenewals)->Unit(benchmark::kMillisecond)->MinTime(3);

// The steps on their own; certificates as in a first apply.
void BM_ParseCertificateBundles(benchmark::State& state) {
  const auto& bootstrap = Bootstrap();
  for (auto _ : state) {
    std::vector<std::string> errors;
    benchmark::DoNotOptimize(BootstrapApplier::ParseCertificateBundles(*bootstrap, errors));
  }
}
BENCHMARK(BM_ParseCertificateBundles)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CompileSites(benchmark::State& state) {
  const auto& bootstrap = Bootstrap();
  for (auto _ : state) {
    std::vector<std::string> errors;
    benchmark::DoNotOptimize(BootstrapApplier::CompileSites(*bootstrap, errors));
  }
}
BENCHMARK(BM_CompileSites)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ValidateStructure(benchmark::State& state) {
  const auto& bootstrap = Bootstrap();
  for (auto _ : state) {
    std::vector<std::string> errors;
    BootstrapApplier::ValidateStructure(*bootstrap, errors);
    benchmark::DoNotOptimize(errors);
  }
}
BENCHMARK(BM_ValidateStructure)->Unit(benchmark::kMillisecond)->MinTime(1);

// The proxy configuration of the bootstrap, built and checked as the engine checks it: the step
// that keeps the snapshot and the engine's routes together.
void BM_BuildAndCheckProxyConfiguration(benchmark::State& state) {
  const auto& bootstrap = Bootstrap();
  for (auto _ : state) {
    const auto config = upstream::InMemoryProxyConfigProvider::Build(*bootstrap);
    benchmark::DoNotOptimize(platform::proxy::ProxyConfigValidator::Validate(*config));
  }
}
BENCHMARK(BM_BuildAndCheckProxyConfiguration)->Unit(benchmark::kMillisecond)->MinTime(1);

// The same without the check, to tell the check's own cost.
void BM_BuildProxyConfiguration(benchmark::State& state) {
  const auto& bootstrap = Bootstrap();
  for (auto _ : state) {
    benchmark::DoNotOptimize(upstream::InMemoryProxyConfigProvider::Build(*bootstrap));
  }
}
BENCHMARK(BM_BuildProxyConfiguration)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace
}  // namespace tallwick::worker::state

BENCHMARK_MAIN();
