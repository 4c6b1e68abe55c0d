// Log export through the real binary: with a join-bundle file present at start, the worker's log
// records go to "<bundle URL>/worker/otlp/v1/logs" over mutual TLS while the controller's
// forwarding switch is on, and only then; without the file no record ever leaves.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_otlp_receiver.h"
#include "fixtures/join_bundle_text.h"
#include "integration/sync/sync_harness.h"
#include "integration/telemetry/forwarding_harness.h"

namespace tallwick::sync_it {
namespace {

namespace json = boost::json;
using testing::FakeOtlpReceiver;
using testing::OtlpDecoder;
using testing::OtlpSignal;

struct LogRecord {
  std::string category;  // the instrumentation scope
  std::string severity_number;
  std::string severity_text;
  std::string body;
};

struct ExportedLogs {
  ExportedResources resources;
  std::vector<LogRecord> records;

  std::vector<LogRecord> Containing(std::string_view text) const {
    std::vector<LogRecord> found;
    for (const LogRecord& record : records) {
      if (record.body.find(text) != std::string::npos) found.push_back(record);
    }
    return found;
  }
};

ExportedLogs ReadLogs(const FakeOtlpReceiver& receiver) {
  ExportedLogs out;
  for (const json::object& request : receiver.Decoded(OtlpSignal::kLogs)) {
    ForEachItem(request, "resource_logs", "scope_logs", "log_records", out.resources,
                [&out](const std::string& category, const json::value& record) {
                  const json::value* body = record.as_object().if_contains("body");
                  out.records.push_back({category, Text(record, "severity_number"),
                                         Text(record, "severity_text"),
                                         body ? Text(*body, "string_value") : std::string()});
                });
  }
  return out;
}

class LogExport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = OtlpDecoder::Unavailable()) GTEST_SKIP() << *why;
  }

  // The bundle the controller handed out for this worker, as a file; the worker enrolls with it.
  std::string BundleFile() {
    return files_
        .Write("join-bundle.txt",
               testing::JoinBundleText({.url = world_.Controller().BaseUrl(),
                                        .token = "sync-it-join-token",
                                        .ca = world_.Controller().RootThumbprint(),
                                        .region_code = "eu-west"}) +
                   "\n")
        .string();
  }

  // Polls the decoded log exports until `done` holds or 20 s passed.
  template <typename Done>
  ExportedLogs WaitForLogs(Done done) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    ExportedLogs logs = ReadLogs(receiver_);
    while (!done(logs) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      logs = ReadLogs(receiver_);
    }
    return logs;
  }

  testing::TempDir files_;
  SyncWorld world_;
  FakeOtlpReceiver receiver_{world_.Controller()};
};

TEST_F(LogExport, RecordsLeaveOnlyWhileForwardingIsOn) {
  world_.Controller().SetBootstrap(Bootstrap(5, world_.Upstream(), true));
  // The trace exporter fails at first, so that the telemetry implementation logs: its Warning
  // passes to the export, its Information line ("succeeded again") does not.
  world_.Controller().SetFault(receiver_.Path(OtlpSignal::kTraces),
                               testing::Fault{testing::FaultKind::Status, 500});
  auto env = FastExports();
  env["Worker__JoinBundlePath"] = BundleFile();
  env["Worker__GenerationPollInterval"] = "00:00:01";
  world_.StartWorker(env);
  ASSERT_TRUE(world_.WaitForLog("Loaded join bundle")) << world_.Worker().Output();
  ASSERT_TRUE(world_.WaitForLog(kReconfiguredOn)) << world_.Worker().Output();

  ASSERT_EQ(world_.Get("shop.example", "/while-on-first").status, 200);
  const std::string traces_url = receiver_.Url(OtlpSignal::kTraces);
  const std::string failed = "OTLP export to " + traces_url + " failed: HTTP status 500";
  ASSERT_TRUE(world_.WaitForLog(failed)) << world_.Worker().Output();
  world_.Controller().ClearFault(receiver_.Path(OtlpSignal::kTraces));
  ASSERT_EQ(world_.Get("shop.example", "/after-the-fault").status, 200);
  const std::string recovered = "OTLP export to " + traces_url + " succeeded again.";
  ASSERT_TRUE(world_.WaitForLog(recovered)) << world_.Worker().Output();

  // Off: what is written now never leaves, not even once forwarding is back on.
  world_.Controller().SetBootstrap(Bootstrap(6, world_.Upstream(), false));
  world_.Controller().SetGenerations(6, 2, 1);
  ASSERT_TRUE(world_.WaitForLog(kReconfiguredOff)) << world_.Worker().Output();
  ASSERT_EQ(world_.Get("shop.example", "/while-off").status, 200);
  ASSERT_TRUE(world_.WaitForLog("GET /while-off -> 200")) << world_.Worker().Output();

  world_.Controller().SetBootstrap(Bootstrap(7, world_.Upstream(), true));
  world_.Controller().SetGenerations(7, 2, 1);
  ASSERT_TRUE(world_.WaitForLog(kReconfiguredOn, 2)) << world_.Worker().Output();
  ASSERT_EQ(world_.Get("shop.example", "/while-on-again").status, 200);

  const ExportedLogs logs = WaitForLogs([](const ExportedLogs& l) {
    return !l.Containing("GET /while-on-again -> 200").empty() &&
           l.Containing(kReconfiguredOn).size() >= 2;
  });
  const std::string output = world_.Worker().Output();

  // Over mutual TLS, with the certificate of the worker's other controller calls.
  const auto status_calls = world_.Controller().RequestsTo("/worker/status");
  ASSERT_FALSE(status_calls.empty());
  ASSERT_TRUE(status_calls.back().client_certificate);
  const auto requests = receiver_.Requests(OtlpSignal::kLogs);
  ASSERT_FALSE(requests.empty()) << output;
  for (const auto& request : requests) {
    EXPECT_EQ(request.Path(), "/worker/otlp/v1/logs");
    ASSERT_TRUE(request.client_certificate);
    EXPECT_EQ(request.client_certificate->Thumbprint(),
              status_calls.back().client_certificate->Thumbprint());
  }
  // The log sink's own resource: the plain service name and an instance id of its own.
  EXPECT_EQ(logs.resources.service_names, std::set<std::string>{"tallwick-worker"});
  ASSERT_EQ(logs.resources.instance_ids.size(), 1u);
  EXPECT_NE(*logs.resources.instance_ids.begin(), "worker-sync-it");
  EXPECT_EQ(logs.resources.instance_ids.begin()->size(), 36u)
      << *logs.resources.instance_ids.begin();

  // Both switches to on, as decoded: body, severity, category.
  const std::vector<LogRecord> enabled = logs.Containing(kReconfiguredOn);
  ASSERT_EQ(enabled.size(), 2u) << output;
  for (const LogRecord& record : enabled) {
    EXPECT_EQ(record.body, std::string(kReconfiguredOn) + " \u2192 " + traces_url + " / " +
                               receiver_.Url(OtlpSignal::kMetrics) + ".");
    EXPECT_EQ(record.category, "Tallwick.Worker.Services.TelemetryPipelineService");
    EXPECT_EQ(record.severity_number, "SEVERITY_NUMBER_INFO");
    EXPECT_EQ(record.severity_text, "Information");
  }
  EXPECT_EQ(logs.Containing("GET /while-on-first -> 200").size(), 1u);
  EXPECT_EQ(logs.Containing("GET /after-the-fault -> 200").size(), 1u);

  // The exporter's Warning passes; its Information line is on the console only.
  const std::vector<LogRecord> warning = logs.Containing(failed);
  ASSERT_EQ(warning.size(), 1u) << output;
  EXPECT_EQ(warning[0].category, "Tallwick.Platform.Telemetry.Otlp");
  EXPECT_EQ(warning[0].severity_number, "SEVERITY_NUMBER_WARN");
  EXPECT_TRUE(logs.Containing(recovered).empty());

  // Written while forwarding was off, or before it was first on: never sent.
  EXPECT_TRUE(logs.Containing("/while-off").empty());
  EXPECT_TRUE(logs.Containing(kReconfiguredOff).empty());
  EXPECT_TRUE(logs.Containing("Loaded join bundle").empty());
  EXPECT_TRUE(logs.Containing("Worker enrolled").empty());
  ASSERT_NE(output.find("Worker enrolled"), std::string::npos);
}

TEST_F(LogExport, WithoutABundleFileNoRecordLeavesEvenWithForwardingOn) {
  world_.Controller().SetBootstrap(Bootstrap(5, world_.Upstream(), true));
  world_.StartWorker(FastExports());
  ASSERT_TRUE(world_.WaitForLog(kReconfiguredOn)) << world_.Worker().Output();
  ASSERT_EQ(world_.Get("shop.example", "/orders").status, 200);

  // Traces and metrics flow; some metric exports later there is still no log request.
  ASSERT_TRUE(receiver_.WaitForRequests(OtlpSignal::kTraces, 1, 20s)) << world_.Worker().Output();
  const std::size_t metrics = receiver_.Requests(OtlpSignal::kMetrics).size();
  ASSERT_TRUE(receiver_.WaitForRequests(OtlpSignal::kMetrics, metrics + 3, 20s));
  EXPECT_TRUE(receiver_.Requests(OtlpSignal::kLogs).empty());
  for (const auto& request : world_.Controller().Requests())
    EXPECT_EQ(request.Path().find("/logs"), std::string::npos) << request.target;
}

}  // namespace
}  // namespace tallwick::sync_it
