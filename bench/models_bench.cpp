// Wire-model throughput: reading a large bootstrap and writing access-log batches.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "models/json/app_json_serializer_context.h"

namespace tallwick::models {
namespace {

Guid IdOf(int kind, int i, int j = 0) {
  std::array<std::uint8_t, 16> b{};
  b[0] = static_cast<std::uint8_t>(kind);
  for (int k = 0; k < 4; ++k)
    b[static_cast<std::size_t>(4 + k)] = static_cast<std::uint8_t>(i >> (8 * k));
  for (int k = 0; k < 4; ++k)
    b[static_cast<std::size_t>(8 + k)] = static_cast<std::uint8_t>(j >> (8 * k));
  return Guid(b);
}

// A bootstrap of `sites` sites, each with two routes, a cluster of two destinations, a WAF rule
// and one host-name certificate bundle, written by the worker's own writer.
std::string MakeBootstrap(int sites) {
  WorkerBootstrapModel b;
  b.WorkerId = IdOf(1, 1);
  b.ConfigGeneration = 1000;
  b.Sites.emplace();
  b.Certificates.emplace();
  for (int i = 0; i < sites; ++i) {
    SiteModel s;
    s.SiteId = IdOf(2, i);
    s.DisplayName = "Site number " + std::to_string(i);
    const std::string host = "site" + std::to_string(i) + ".example.com";
    s.HostNames = std::vector<Text>{host, "*." + host};
    s.Features = static_cast<SiteFeatures>(5);
    ClusterModel c;
    c.ClusterId = IdOf(3, i);
    c.SiteId = s.SiteId;
    c.Name = "backend";
    for (int d = 0; d < 2; ++d) {
      DestinationModel dest;
      dest.DestinationId = IdOf(4, i, d);
      dest.Address =
          "https://10.0." + std::to_string(i % 250) + "." + std::to_string(d + 1) + ":8443/";
      c.Destinations->push_back(dest);
    }
    for (int r = 0; r < 2; ++r) {
      RouteModel route;
      route.RouteId = IdOf(5, i, r);
      route.SiteId = s.SiteId;
      route.ClusterId = c.ClusterId;
      route.MatchPath = r == 0 ? "/api/{**rest}" : "/{**catch-all}";
      route.Order = r;
      s.Routes->push_back(route);
    }
    s.Clusters->push_back(std::move(c));
    WafRuleModel rule;
    rule.RuleId = IdOf(6, i);
    rule.Name = "block admin";
    rule.Methods = std::vector<Text>{"POST", "PUT"};
    rule.PathPattern = "^/admin(/.*)?$";
    rule.SourceCidrs = std::vector<Text>{"10.0.0.0/8"};
    s.WafRules->push_back(rule);
    b.Sites->push_back(std::move(s));
    CertificateBundleModel cert;
    cert.CertificateId = IdOf(7, i);
    cert.HostNames = std::vector<Text>{host};
    cert.LeafCertificatePem = "-----BEGIN CERTIFICATE-----\nMIIB" + std::string(600, 'A') +
                              "\n-----END CERTIFICATE-----\n";
    cert.PrivateKeyPem = "-----BEGIN PRIVATE KEY-----\nMIIE" + std::string(1200, 'B') +
                         "\n-----END PRIVATE KEY-----\n";
    cert.NotAfter = *DateTimeOffset::TryParseIso8601("2027-01-01T00:00:00Z");
    b.Certificates->push_back(std::move(cert));
  }
  return AppJsonSerializerContext::Default().Serialize(b);
}

void BM_ReadBootstrap10kSites(benchmark::State& state) {
  static const std::string json = MakeBootstrap(10'000);
  for (auto _ : state) {
    auto model = AppJsonSerializerContext::Default().Deserialize<WorkerBootstrapModel>(json);
    benchmark::DoNotOptimize(model);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(json.size()));
  state.counters["doc_MB"] = static_cast<double>(json.size()) / 1e6;
}
BENCHMARK(BM_ReadBootstrap10kSites)->Unit(benchmark::kMillisecond);

AccessLogBatchModel MakeBatch(int entries) {
  AccessLogBatchModel batch;
  for (int i = 0; i < entries; ++i) {
    batch.Entries.push_back(std::make_shared<const AccessLogEntry>(AccessLogEntry{
        DateTimeOffset::UtcNow(), AccessLogWorker{IdOf(1, 1), "eu-west", "edge"},
        AccessLogRequest{"site" + std::to_string(i) + ".example.com", "GET",
                         "/api/items/" + std::to_string(i), "?page=2&token=REDACTED", "HTTP/2",
                         "203.0.113.7", "Mozilla/5.0 (X11; Linux x86_64) Firefox/140.0",
                         std::nullopt, "https://site.example.com/"},
        AccessLogResponse{200, 1.25 + i * 0.01, 5120},
        AccessLogProxy{IdOf(2, i), IdOf(5, i), IdOf(3, i), IdOf(4, i)},
        AccessLogTls{"site.example.com", "Tls13"}, std::nullopt,
        "0HN8" + std::to_string(100000 + i)}));
  }
  return batch;
}

void BM_WriteAccessLogBatch200(benchmark::State& state) {
  const AccessLogBatchModel batch = MakeBatch(200);
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    AppJsonSerializerContext::Default().Serialize(batch, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteAccessLogBatch200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tallwick::models

BENCHMARK_MAIN();
