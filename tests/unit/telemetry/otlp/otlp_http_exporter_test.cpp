/*
 * Runs the OTLP span, metric and log exporters against a fake controller and its OTLP receiver
 * over mutual TLS. Each ExportAsync is driven to completion on a local io_context. The fixture
 * wires an HttpClientFactory whose clients check the controller's certificate and present one
 * issued by its authority; it also builds exporter options per signal or URL and reads back the
 * exporters' own log lines. The tests cover the request shape, the endpoint used as given, status
 * mapping, refused and hanging connections, timeout, cancellation, shutdown, and failure logging
 * that happens once per change of state.
 */
#include "platform/telemetry/otlp/otlp_http_exporter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/coroutine_runner.h"
#include "fixtures/fake_controller.h"
#include "fixtures/fake_otlp_receiver.h"
#include "fixtures/memory_log_sink.h"
#include "platform/async/cancellation.h"
#include "platform/core/text.h"
#include "platform/http/client/http_client_factory.h"
#include "unit/telemetry/otlp/otlp_test_support.h"

namespace tallwick::platform::telemetry::otlp::testing {
namespace {

using namespace std::chrono_literals;
using http::client::HttpClientFactory;
using http::client::HttpClientHandlerSettings;
using tallwick::testing::CapturedLogs;
using tallwick::testing::FakeController;
using tallwick::testing::FakeOtlpReceiver;
using tallwick::testing::Fault;
using tallwick::testing::FaultKind;
using tallwick::testing::RecordedRequest;
using tallwick::testing::RunToCompletion;

using Clock = std::chrono::steady_clock;

// A port on 127.0.0.1 where nothing listens: bound once, then closed.
int ClosedPort() {
  // Binding the zero-initialised address gives port 0, so the system picks a free loopback port.
  // getsockname reads the chosen port, and closing the socket leaves nothing listening there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A single span with fixed trace and span ids, enough for one export request.
std::vector<SpanData> OneSpan() {
  SpanData span;
  span.scope = {"Tallwick.Worker", ""};
  span.trace_id = TraceId("0af7651916cd43dd8448eb211c80319c");
  span.span_id = SpanId("b7ad6b7169203331");
  span.name = "reconcile";
  return {span};
}

// The exporters against the fake controller over mutual TLS: the client checks the controller's
// server certificate and presents one of the controller's issuing authority, as the worker's
// "controller" client does.
class OtlpHttpExporterTest : public ::testing::Test {
 protected:
  // Configures every client the factory creates. The server check passes only when the host name
  // matches and the leaf thumbprint equals the controller's server certificate. The client
  // certificate is issued once for worker-1 and returned on each call.
  OtlpHttpExporterTest() {
    factory_.ConfigureHandler([this](HttpClientHandlerSettings& settings) {
      settings.server_certificate_check = [thumbprint =
                                               controller_.ServerCertificate().Thumbprint()](
                                              const http::client::ServerCertificateInfo& info) {
        return info.host_name_matches && info.leaf.Thumbprint() == thumbprint;
      };
      settings.client_certificate = [certificate = controller_.IssuingCa().IssueClient(
                                         "worker-1")]() -> std::optional<crypto::Certificate> {
        return certificate;
      };
    });
  }

  // The URL must be absolute, because the parsed result is dereferenced unchecked. Each call of
  // http_client asks the factory for the client named controller. The logger uses kOtlpLogCategory
  // so that ExporterLogLines can pick these lines out.
  OtlpHttpExporterOptions Options(const std::string& url,
                                  std::chrono::milliseconds timeout = kDefaultOtlpExportTimeout) {
    return OtlpHttpExporterOptions{
        .endpoint = *net::Uri::TryCreateAbsolute(url),
        .http_client = [this] { return factory_.CreateClient("controller"); },
        .timeout = timeout,
        .logger = logs_.factory.CreateLogger(kOtlpLogCategory)};
  }
  // Uses the receiver's URL for the given signal.
  OtlpHttpExporterOptions Options(OtlpSignal signal,
                                  std::chrono::milliseconds timeout = kDefaultOtlpExportTimeout) {
    return Options(receiver_.Url(signal), timeout);
  }

  // Blocks until the exporter's coroutine has finished on io_. By default the token is never
  // cancelled.
  template <typename Data>
  ExportResult Export(Exporter<Data>& exporter, const std::vector<Data>& batch,
                      async::CancellationToken cancel = {}) {
    return RunToCompletion(io_, exporter.ExportAsync(resource_, batch, std::move(cancel)));
  }

  // The exporters' own log lines, as "<level> <message>".
  std::vector<std::string> ExporterLogLines() const {
    std::vector<std::string> lines;
    for (const auto& record : logs_.sink->Records()) {
      // Drops log lines from other categories, such as the HTTP client's.
      if (record->Category() != kOtlpLogCategory) continue;
      lines.push_back(std::string(logging::ToString(record->Level())) + " " +
                      std::string(record->Message()));
    }
    return lines;
  }

  boost::asio::io_context io_;
  // controller_ must be declared before receiver_, because receiver_ is initialised from it.
  FakeController controller_;
  FakeOtlpReceiver receiver_{controller_};
  HttpClientFactory factory_;
  CapturedLogs logs_;
  // Every decoded request must carry this service.name in its resource.
  const Resource resource_{{Text("service.name", "tallwick-worker")}};
};

TEST_F(OtlpHttpExporterTest, EachSignalIsPostedAsProtobufToItsEndpoint) {
  OtlpSpanExporter spans(Options(OtlpSignal::kTraces));
  OtlpMetricExporter metrics(Options(OtlpSignal::kMetrics));
  OtlpLogRecordExporter logs(Options(OtlpSignal::kLogs));
  MetricExportData metric;
  metric.scope = {"Tallwick.Worker", ""};
  metric.metric.name = "tallwick.requests";
  metric.metric.kind = InstrumentKind::kCounter;
  metric.metric.type = MeasurementType::kInt64;
  // One point with no tags and an int64 value of 3.
  metric.metric.points = {{{}, std::int64_t{3}}};
  LogRecordData record;
  record.scope = {"Tallwick.Worker.Host", ""};
  record.severity_number = 9;
  record.body = "Started.";

  EXPECT_EQ(Export(spans, OneSpan()), ExportResult::kSuccess);
  EXPECT_EQ(Export(metrics, std::vector{metric}), ExportResult::kSuccess);
  EXPECT_EQ(Export(logs, std::vector{record}), ExportResult::kSuccess);

  const std::vector<std::pair<OtlpSignal, const char*>> signals = {
      {OtlpSignal::kTraces, "resource_spans"},
      {OtlpSignal::kMetrics, "resource_metrics"},
      {OtlpSignal::kLogs, "resource_logs"}};
  for (const auto& [signal, member] : signals) {
    SCOPED_TRACE(member);
    // Each exporter sends exactly one POST to its own signal's path, with a client certificate and
    // a single Content-Type header.
    const std::vector<RecordedRequest> requests = receiver_.Requests(signal);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].client_certificate.has_value());
    std::vector<std::string> content_types;
    for (const auto& [name, value] : requests[0].headers)
      if (EqualsIgnoreCase(name, "Content-Type")) content_types.push_back(value);
    EXPECT_EQ(content_types, std::vector<std::string>{"application/x-protobuf"});
  }

  // What arrived, read with the upstream definitions.
  if (const auto reason = OtlpDecoder::Unavailable()) GTEST_SKIP() << *reason;
  for (const auto& [signal, member] : signals) {
    SCOPED_TRACE(member);
    const auto decoded = receiver_.Decoded(signal);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].at(member).at(0).at("resource"),
              Json(R"({"attributes": [{"key": "service.name",
                                        "value": {"string_value": "tallwick-worker"}}]})"));
  }
  EXPECT_EQ(receiver_.Decoded(OtlpSignal::kLogs)[0]
                .at("resource_logs")
                .at(0)
                .at("scope_logs")
                .at(0)
                .at("log_records")
                .at(0)
                .at("body"),
            Json(R"({"string_value": "Started."})"));
}

TEST_F(OtlpHttpExporterTest, TheEndpointIsTheCompleteUrl) {
  // A controller URL with a path of its own: nothing is added to or taken from the endpoint.
  FakeOtlpReceiver under_api(controller_, "/api");
  // The expected target is the receiver's path under /api with the query kept, which shows the URL
  // is used exactly as given.
  OtlpSpanExporter exporter(Options(under_api.Url(OtlpSignal::kTraces) + "?tenant=a"));

  EXPECT_EQ(Export(exporter, OneSpan()), ExportResult::kSuccess);

  const auto requests = controller_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/worker/otlp/v1/traces?tenant=a");
}

TEST_F(OtlpHttpExporterTest, OnlyA2xxAnswerIsSuccess) {
  // Only 200, 202 and 204 succeed. A 301 is not followed and counts as a failure, like 429 and
  // 5xx.
  const std::vector<std::pair<int, ExportResult>> cases = {
      {200, ExportResult::kSuccess}, {202, ExportResult::kSuccess}, {204, ExportResult::kSuccess},
      {301, ExportResult::kFailure}, {400, ExportResult::kFailure}, {429, ExportResult::kFailure},
      {500, ExportResult::kFailure}, {503, ExportResult::kFailure}};
  OtlpSpanExporter exporter(Options(OtlpSignal::kTraces));
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status);
    receiver_.SetStatus(status);
    EXPECT_EQ(Export(exporter, OneSpan()), expected);
  }
  // One request each: a failed export is not retried.
  EXPECT_EQ(receiver_.Requests(OtlpSignal::kTraces).size(), cases.size());
}

TEST_F(OtlpHttpExporterTest, AConnectionRefusedOrClosedWithoutAnswerIsAFailure) {
  OtlpSpanExporter refused(
      Options("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/worker/otlp/v1/traces"));
  // Nothing listens on that port, so the connection is refused before any request is recorded.
  EXPECT_EQ(Export(refused, OneSpan()), ExportResult::kFailure);

  // With the Refuse fault, the controller records the request but closes without answering, hence
  // one recorded request.
  controller_.SetFault(receiver_.Path(OtlpSignal::kTraces), Fault{.kind = FaultKind::Refuse});
  OtlpSpanExporter closed(Options(OtlpSignal::kTraces));
  EXPECT_EQ(Export(closed, OneSpan()), ExportResult::kFailure);
  EXPECT_EQ(receiver_.Requests(OtlpSignal::kTraces).size(), 1u);

  // One warning each, whose reason ends in one full stop, however the error text ends.
  const std::vector<std::string> lines = ExporterLogLines();
  // Each exporter logs its own first failure, so the two exporters produce two warnings.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("Warning OTLP export to ")) << line;
    EXPECT_EQ(line.find(".."), std::string::npos) << line;
    EXPECT_NE(line.find(". Further failures are not logged"), std::string::npos) << line;
  }
}

TEST_F(OtlpHttpExporterTest, AnUnansweredExportFailsAfterTheTimeout) {
  const std::string path = receiver_.Path(OtlpSignal::kTraces);
  // With the Hang fault the request is never answered, so only the 300 ms timeout can end the
  // export.
  controller_.SetFault(path, Fault{.kind = FaultKind::Hang});
  OtlpSpanExporter exporter(Options(OtlpSignal::kTraces, 300ms));

  const auto start = Clock::now();
  EXPECT_EQ(Export(exporter, OneSpan()), ExportResult::kFailure);
  const auto elapsed = Clock::now() - start;
  controller_.ClearFault(path);

  // The export must take at least the timeout, and 5 s leaves room for a slow machine.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(receiver_.Requests(OtlpSignal::kTraces).size(), 1u);
}

TEST_F(OtlpHttpExporterTest, CancellingAnExportEndsItWithFailureAndLogsNothing) {
  const std::string path = receiver_.Path(OtlpSignal::kTraces);
  controller_.SetFault(path, Fault{.kind = FaultKind::Hang});
  // The 30 s timeout is far beyond the 10 s bound checked below, so it must be cancellation that
  // ends the export.
  OtlpSpanExporter exporter(Options(OtlpSignal::kTraces, 30s));
  async::CancellationSource cancel;
  std::thread canceller([&] {
    // Cancels only once the controller holds the request, so the export is cancelled while it is
    // in flight. If the request never arrives within 10 s, the thread gives up without cancelling.
    if (controller_.WaitForRequests(path, 1, 10s)) cancel.Cancel();
  });

  const auto start = Clock::now();
  const ExportResult result = Export(exporter, OneSpan(), cancel.Token());
  const auto elapsed = Clock::now() - start;
  canceller.join();
  controller_.ClearFault(path);

  EXPECT_EQ(result, ExportResult::kFailure);
  EXPECT_LT(elapsed, 10s);
  // A cancelled export fails without writing a warning.
  EXPECT_TRUE(ExporterLogLines().empty());
}

TEST_F(OtlpHttpExporterTest, AfterShutdownExportsFailWithoutARequest) {
  OtlpSpanExporter exporter(Options(OtlpSignal::kTraces));
  ASSERT_EQ(Export(exporter, OneSpan()), ExportResult::kSuccess);

  exporter.Shutdown();

  EXPECT_EQ(Export(exporter, OneSpan()), ExportResult::kFailure);
  // The count stays 1: the export after Shutdown sends no request.
  EXPECT_EQ(receiver_.Requests(OtlpSignal::kTraces).size(), 1u);
}

TEST_F(OtlpHttpExporterTest, FailuresAreLoggedOncePerChangeOfState) {
  OtlpSpanExporter exporter(Options(OtlpSignal::kTraces));
  const std::string url = receiver_.Url(OtlpSignal::kTraces);
  // 500 warns, 503 stays silent, the first 200 logs that exports succeeded again, the second 200
  // stays silent, and the next 500 warns once more. That makes three lines in all. The export
  // results are not checked.
  for (const int status : {500, 503, 200, 200, 500, 500}) {
    receiver_.SetStatus(status);
    Export(exporter, OneSpan());
  }

  EXPECT_EQ(ExporterLogLines(),
            (std::vector<std::string>{
                "Warning OTLP export to " + url +
                    " failed: HTTP status 500. Further failures are not logged until an export "
                    "succeeds.",
                "Information OTLP export to " + url + " succeeded again.",
                "Warning OTLP export to " + url +
                    " failed: HTTP status 500. Further failures are not logged until an export "
                    "succeeds."}));
}

}  // namespace
}  // namespace tallwick::platform::telemetry::otlp::testing
