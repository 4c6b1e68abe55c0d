// Telemetry forwarding through the real binary: the worker, switched on by its bootstrap, sends
// traces and metrics to the fake controller's OTLP receivers over mutual TLS, and the request
// path keeps serving when those receivers fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_otlp_receiver.h"
#include "integration/sync/sync_harness.h"
#include "integration/telemetry/forwarding_harness.h"

namespace tallwick::sync_it {
namespace {

namespace json = boost::json;
using testing::FakeOtlpReceiver;
using testing::OtlpDecoder;
using testing::OtlpSignal;

struct Span {
  std::string trace_id;
  std::string kind;
  std::string scope;
  std::string path;
};

struct Exported {
  ExportedResources resources;
  std::vector<Span> spans;
  std::vector<std::string> metric_names;  // in the order sent
  // The instrumentation scopes (meters) of each metrics export, in the order sent.
  std::vector<std::vector<std::string>> metric_scopes;
};

Exported Read(const FakeOtlpReceiver& receiver) {
  Exported out;
  for (const json::object& request : receiver.Decoded(OtlpSignal::kTraces)) {
    ForEachItem(request, "resource_spans", "scope_spans", "spans", out.resources,
                [&out](const std::string& scope, const json::value& span) {
                  out.spans.push_back({Text(span, "trace_id"), Text(span, "kind"), scope,
                                       StringAttribute(span, "url.path")});
                });
  }
  for (const json::object& request : receiver.Decoded(OtlpSignal::kMetrics)) {
    for (const json::value& rm : Items(request, "resource_metrics")) {
      out.resources.Note(rm);
      std::vector<std::string>& scopes = out.metric_scopes.emplace_back();
      for (const json::value& sm : Items(rm, "scope_metrics")) {
        const json::value* scope = sm.as_object().if_contains("scope");
        scopes.push_back(scope ? Text(*scope, "name") : std::string());
        for (const json::value& metric : Items(sm, "metrics"))
          out.metric_names.push_back(Text(metric, "name"));
      }
    }
  }
  return out;
}

// The meters in the order every metrics export lists them: the worker's own, the process
// (runtime) metrics, the HTTP server's, the HTTP client's.
const std::vector<std::string> kMeterOrder = {"Tallwick.Worker", "Tallwick.Platform.Process",
                                              "Tallwick.Platform.Http.Server",
                                              "Tallwick.Platform.Http.Client"};

bool HasExportWithEveryMeter(const Exported& exported) {
  return std::find(exported.metric_scopes.begin(), exported.metric_scopes.end(), kMeterOrder) !=
         exported.metric_scopes.end();
}

const Span* ServerSpan(const Exported& exported, std::string_view path) {
  for (const Span& span : exported.spans) {
    if (span.kind == "SPAN_KIND_SERVER" && span.path == path) return &span;
  }
  return nullptr;
}

// The CorrelationId of the console's access-log detail lines, in order.
std::vector<std::string> CorrelationIds(const std::string& output) {
  std::vector<std::string> ids;
  constexpr std::string_view kField = "CorrelationId = ";
  for (std::size_t at = output.find(kField); at != std::string::npos;
       at = output.find(kField, at + 1)) {
    const std::size_t start = at + kField.size();
    ids.push_back(output.substr(start, output.find_first_of(", }\n", start) - start));
  }
  return ids;
}

class TelemetryForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = OtlpDecoder::Unavailable()) GTEST_SKIP() << *why;
  }

  SyncWorld world_;
  FakeOtlpReceiver receiver_{world_.Controller()};
};

TEST_F(TelemetryForwarding, TracesAndMetricsReachTheControllerOverMutualTls) {
  world_.Controller().SetBootstrap(Bootstrap(5, world_.Upstream(), true));
  world_.StartWorker(FastExports());
  ASSERT_TRUE(world_.WaitForLog(kReconfiguredOn)) << world_.Worker().Output();

  ASSERT_EQ(world_.Get("shop.example", "/orders").status, 200);
  world_.Get("shop.example", "/health/live");
  world_.Get("shop.example", "/HEALTH");
  ASSERT_EQ(world_.Get("shop.example", "/healthz").status, 200);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  Exported exported;
  while (std::chrono::steady_clock::now() < deadline) {
    exported = Read(receiver_);
    if (ServerSpan(exported, "/orders") && ServerSpan(exported, "/healthz") &&
        HasExportWithEveryMeter(exported))
      break;
    std::this_thread::sleep_for(200ms);
  }

  // Over mutual TLS, with the certificate the worker uses for its other controller calls.
  const auto status_calls = world_.Controller().RequestsTo("/worker/status");
  ASSERT_FALSE(status_calls.empty());
  ASSERT_TRUE(status_calls[0].client_certificate);
  for (OtlpSignal signal : {OtlpSignal::kTraces, OtlpSignal::kMetrics}) {
    const auto requests = receiver_.Requests(signal);
    ASSERT_FALSE(requests.empty()) << testing::OtlpSignalName(signal);
    for (const auto& request : requests) {
      ASSERT_TRUE(request.client_certificate);
      EXPECT_EQ(request.client_certificate->Thumbprint(),
                status_calls[0].client_certificate->Thumbprint());
    }
  }

  EXPECT_EQ(exported.resources.service_names, std::set<std::string>{"tallwick-worker-eu-west"});
  EXPECT_EQ(exported.resources.instance_ids, std::set<std::string>{"worker-sync-it"});

  // The proxied request: its server span's trace reaches the upstream and the access log.
  const Span* orders = ServerSpan(exported, "/orders");
  ASSERT_NE(orders, nullptr);
  EXPECT_EQ(orders->scope, "Tallwick.Platform.Http.Server");
  const auto traceparents = world_.UpstreamTraceparents();
  ASSERT_FALSE(traceparents.empty());
  EXPECT_EQ(traceparents[0].substr(3, 32), orders->trace_id) << traceparents[0];
  const auto correlation = CorrelationIds(world_.Worker().Output());
  ASSERT_FALSE(correlation.empty()) << world_.Worker().Output();
  EXPECT_EQ(correlation[0], orders->trace_id);
  bool client_span_in_trace = false;
  for (const Span& span : exported.spans)
    client_span_in_trace |= span.kind == "SPAN_KIND_CLIENT" && span.trace_id == orders->trace_id;
  EXPECT_TRUE(client_span_in_trace);

  // Health checks leave no server span; a path that only starts alike does.
  EXPECT_EQ(ServerSpan(exported, "/health/live"), nullptr);
  EXPECT_EQ(ServerSpan(exported, "/HEALTH"), nullptr);
  EXPECT_NE(ServerSpan(exported, "/healthz"), nullptr);

  // The exporters' own requests make no client spans: no span names the OTLP paths.
  for (const Span& span : exported.spans)
    EXPECT_EQ(span.path.find("/otlp/"), std::string::npos);

  // The HTTP meters and the process metrics are collected; metrics are sent while no request
  // comes (the process metrics are read at each collection).
  const std::set<std::string> names(exported.metric_names.begin(), exported.metric_names.end());
  EXPECT_TRUE(names.contains("http.server.request.duration"));
  EXPECT_TRUE(names.contains("http.client.request.duration"));
  EXPECT_GT(names.size(), 2u);

  // Each export lists the meters in one order, each meter once; once the proxied request was
  // counted, an export holds all four.
  EXPECT_TRUE(HasExportWithEveryMeter(exported));
  for (const std::vector<std::string>& scopes : exported.metric_scopes) {
    std::vector<std::string> expected;
    std::copy_if(kMeterOrder.begin(), kMeterOrder.end(), std::back_inserter(expected),
                 [&scopes](const std::string& meter) {
                   return std::find(scopes.begin(), scopes.end(), meter) != scopes.end();
                 });
    EXPECT_EQ(scopes, expected);
  }
}

TEST_F(TelemetryForwarding, SwitchingOnOffOnReconfiguresEachTimeInOrder) {
  world_.Controller().SetBootstrap(Bootstrap(5, world_.Upstream(), true));
  auto env = FastExports();
  env["Worker__GenerationPollInterval"] = "00:00:01";
  world_.StartWorker(env);
  ASSERT_TRUE(world_.WaitForLog(kReconfiguredOn)) << world_.Worker().Output();

  world_.Controller().SetBootstrap(Bootstrap(6, world_.Upstream(), false));
  world_.Controller().SetGenerations(6, 2, 1);
  ASSERT_TRUE(world_.WaitForLog(kReconfiguredOff)) << world_.Worker().Output();
  // While off, nothing is traced.
  receiver_.WaitForRequests(OtlpSignal::kTraces, 1, 1s);
  const std::size_t traces_before = receiver_.Requests(OtlpSignal::kTraces).size();
  ASSERT_EQ(world_.Get("shop.example", "/while-off").status, 200);

  world_.Controller().SetBootstrap(Bootstrap(7, world_.Upstream(), true));
  world_.Controller().SetGenerations(7, 2, 1);
  ASSERT_TRUE(world_.WaitForLog(kReconfiguredOn, 2)) << world_.Worker().Output();
  ASSERT_EQ(world_.Get("shop.example", "/while-on").status, 200);

  const std::string out = world_.Worker().Output();
  const std::size_t first = out.find(kReconfiguredOn);
  const std::size_t off = out.find(kReconfiguredOff);
  const std::size_t second = out.find(kReconfiguredOn, first + 1);
  EXPECT_LT(first, off);
  EXPECT_LT(off, second);
  EXPECT_EQ(world_.CountLog(kReconfiguredOn), 2u);
  EXPECT_EQ(world_.CountLog(kReconfiguredOff), 1u);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ServerSpan(Read(receiver_), "/while-on") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  const Exported exported = Read(receiver_);
  EXPECT_NE(ServerSpan(exported, "/while-on"), nullptr);
  EXPECT_EQ(ServerSpan(exported, "/while-off"), nullptr);
  EXPECT_GE(receiver_.Requests(OtlpSignal::kTraces).size(), traces_before);
}

TEST_F(TelemetryForwarding, AFailingReceiverCostsNoRequestAndNoUnboundedMemory) {
  receiver_.SetStatus(500);
  world_.Controller().SetBootstrap(Bootstrap(5, world_.Upstream(), true));
  world_.StartWorker(FastExports());
  ASSERT_TRUE(world_.WaitForLog(kReconfiguredOn)) << world_.Worker().Output();

  ASSERT_EQ(ProxiedBurst(500), 500);
  ASSERT_TRUE(receiver_.WaitForRequests(OtlpSignal::kTraces, 1, 10s));
  const long warm = ResidentKilobytes(world_.Worker().Pid());
  for (int round = 0; round < 6; ++round)
    ASSERT_EQ(ProxiedBurst(500), 500) << "round " << round;
  const long after = ResidentKilobytes(world_.Worker().Pid());
  // 3000 more requests whose spans are refused: the batch queue (2048 spans) bounds what is held.
  EXPECT_LT(after - warm, 16 * 1024) << warm << " kB, then " << after << " kB";
}

}  // namespace
}  // namespace tallwick::sync_it
