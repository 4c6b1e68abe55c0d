// Traces through the in-process worker with listeners attached: the server span (parent from the
// client's traceparent), the proxy's forwarding span and the upstream request's client span form
// one trace, whose context reaches the upstream; attributes, statuses and duration histograms;
// HTTP/2; the health-check filter; and nothing added while nobody listens.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "fixtures/telemetry_recorder.h"
#include "platform/proxy/forwarding_telemetry.h"
#include "platform/telemetry/instrumentation/http_client_instrumentation.h"
#include "platform/telemetry/instrumentation/http_server_instrumentation.h"
#include "proxy_harness.h"
#include "test_upstream.h"
#include "worker/observability/health_check_filter.h"

namespace tallwick::testing {
namespace {

using platform::telemetry::ActivityKind;
using platform::telemetry::ActivityStatusCode;
using platform::telemetry::instrumentation::HttpClientInstrumentation;
using platform::telemetry::instrumentation::HttpServerInstrumentation;

// Fixed ids that go into the client's traceparent as 00-<kTraceId>-<kParentId>-01. The tests then
// look for them in the recorded spans and in the upstream's echoed fields.
constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentId[] = "00f067aa0ba902b7";

// Listens to the three sources that take part in a proxied request: server instrumentation, client
// instrumentation and the proxy's forwarding source.
std::set<std::string> AllSources() {
  return {std::string(HttpServerInstrumentation::kName),
          std::string(HttpClientInstrumentation::kName),
          std::string(platform::proxy::kProxyActivitySourceName)};
}

// The value of a response field in curl's -i output, or "".
std::string Field(const std::string& output, const std::string& name) {
  // The leading newline ties the match to the start of a line, so a name that is the tail of a
  // longer field name does not match. The value runs to the CR of curl's CRLF, or to the end of
  // the output when there is none.
  const std::string key = "\n" + name + ": ";
  const std::size_t at = output.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return output.substr(start, output.find('\r', start) - start);
}

// The worker's spans of one proxied request: the forwarding span, the server span it belongs to
// and the client span under it (the upstream, our own server in this process, records a server
// span of its own).
struct ProxiedSpans {
  RecordedSpan server;
  RecordedSpan forward;
  RecordedSpan client;
};

std::optional<ProxiedSpans> WaitForProxiedSpans(SpanRecorder& spans) {
  // The forwarding span is found first because it links the other two: the server span is its
  // parent and the client span its child. The upstream's own server span, recorded in this same
  // process, has neither link and is never picked.
  const auto forwards = spans.WaitFor(1, [](const RecordedSpan& span) {
    return span.source == platform::proxy::kProxyActivitySourceName;
  });
  if (forwards.size() != 1) return std::nullopt;
  const auto servers = spans.WaitFor(
      1, [&](const RecordedSpan& span) { return span.span_id == forwards[0].parent_span_id; });
  const auto clients = spans.WaitFor(
      1, [&](const RecordedSpan& span) { return span.parent_span_id == forwards[0].span_id; });
  // Any count other than one, including a timeout, gives nullopt.
  if (servers.size() != 1 || clients.size() != 1) return std::nullopt;
  return ProxiedSpans{servers[0], forwards[0], clients[0]};
}

auto ServerSpanFor(const std::string& path) {
  // Copies path into the predicate, so the predicate outlives the argument.
  return [path](const RecordedSpan& span) {
    return span.kind == ActivityKind::kServer && span.Text("url.path") == path;
  };
}

// The correlation id of the access log's next entry, or "" when none came within 5 s.
std::string NextCorrelationId(ProxyHarness& worker) {
  worker::observability::AccessLogEntryPtr entry;
  // 1000 tries 5 ms apart, about 5 s in all. TryRead removes the entry, so each call returns the
  // next one.
  for (int i = 0; i < 1000; ++i) {
    if (worker.AccessLog().TryRead(entry)) return entry->CorrelationId.value_or("");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

struct Traced {
  // Declared before worker, so the upstream exists when the constructor's Apply reads its address,
  // and is destroyed only after the worker.
  TestUpstream upstream{"a"};
  ProxyHarness worker;
  Traced(models::SiteFeatures features = models::SiteFeatures::None) {
    worker.Apply(
        {{.hosts = {"app.test"}, .destinations = {upstream.Address()}, .features = features}});
  }
};

TEST(Tracing, OneTraceFromTheClientsTraceparentThroughTheProxyToTheUpstream) {
  Traced traced;
  SpanRecorder spans(AllSources());
  // The query carries secret=1 so the test can check that the server span leaves url.query out. -A
  // sets the user agent checked below.
  const auto run =
      traced.worker.Curl("app.test", "http", "/hello/x?secret=1",
                         {"-i", "-A", "probe/1.0", "-H",
                          std::string("traceparent: 00-") + kTraceId + "-" + kParentId + "-01",
                          "-H", "tracestate: vendor=abc"});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const auto proxied = WaitForProxiedSpans(spans);
  ASSERT_TRUE(proxied);
  const RecordedSpan& server = proxied->server;
  EXPECT_EQ(server.source, HttpServerInstrumentation::kName);
  EXPECT_EQ(server.trace_id, kTraceId);
  EXPECT_EQ(server.parent_span_id, kParentId);
  EXPECT_TRUE(server.remote_parent);
  // The route is whatever the worker's routing reports; only its leading '/' and its place in the
  // span name are checked.
  const std::string route = server.Text("http.route");
  EXPECT_EQ(route.front(), '/');
  EXPECT_EQ(server.name, "GET " + route);
  EXPECT_EQ(server.Text("http.request.method"), "GET");
  EXPECT_EQ(server.Text("url.scheme"), "http");
  EXPECT_EQ(server.Number("server.port"), traced.worker.HttpPort());
  EXPECT_EQ(server.Text("network.protocol.version"), "1.1");
  EXPECT_EQ(server.Text("client.address"), "127.0.0.1");
  EXPECT_EQ(server.Text("user_agent.original"), "probe/1.0");
  EXPECT_EQ(server.Number("http.response.status_code"), 200);
  // Tag returns a pointer, which is null when the attribute is absent.
  EXPECT_EQ(server.Tag("url.query"), nullptr);
  EXPECT_EQ(server.Tag("error.type"), nullptr);
  EXPECT_EQ(server.status, ActivityStatusCode::kUnset);
  // The access log correlates the request by its trace.
  EXPECT_EQ(NextCorrelationId(traced.worker), kTraceId);

  const RecordedSpan& forward = proxied->forward;
  EXPECT_EQ(forward.trace_id, kTraceId);
  EXPECT_EQ(forward.kind, ActivityKind::kInternal);
  EXPECT_EQ(forward.Text("proxy.destination_address"), traced.upstream.Address());

  const RecordedSpan& client = proxied->client;
  EXPECT_EQ(client.kind, ActivityKind::kClient);
  EXPECT_EQ(client.trace_id, kTraceId);
  EXPECT_EQ(client.name, "GET");
  EXPECT_EQ(client.Text("server.address"), "127.0.0.1");
  EXPECT_EQ(client.Number("server.port"), traced.upstream.Port());
  // url.full ends at the path: the client's query is not included.
  EXPECT_EQ(client.Text("url.full"), traced.upstream.Address() + "/hello/x");
  EXPECT_EQ(client.Number("http.response.status_code"), 200);
  EXPECT_EQ(client.Text("network.protocol.version"), "1.1");

  // The upstream saw the client span's context in place of the one the client sent.
  EXPECT_EQ(Field(run.output, "x-seen-traceparent"),
            std::string("00-") + kTraceId + "-" + client.span_id + "-01")
      << run.output;
  // tracestate reaches the upstream unchanged, while traceparent is replaced.
  EXPECT_EQ(Field(run.output, "x-seen-tracestate"), "vendor=abc") << run.output;
}

TEST(Tracing, ANewTraceWithoutTraceparentAndA503MarkedAsError) {
  Traced traced;
  SpanRecorder spans(AllSources());
  const auto run = traced.worker.Curl("app.test", "http", "/status/503", {"-i"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_NE(run.output.find("HTTP/1.1 503"), std::string::npos) << run.output;

  const auto proxied = WaitForProxiedSpans(spans);
  ASSERT_TRUE(proxied);
  const RecordedSpan& server = proxied->server;
  // With no traceparent, the server span is a local root with a newly made 32-character trace id.
  EXPECT_EQ(server.parent_span_id, "");
  EXPECT_FALSE(server.remote_parent);
  EXPECT_EQ(server.trace_id.size(), 32u);
  EXPECT_EQ(server.Number("http.response.status_code"), 503);
  // A 5xx marks the server span as an error, with error.type holding the status code.
  EXPECT_EQ(server.Text("error.type"), "503");
  EXPECT_EQ(server.status, ActivityStatusCode::kError);
  EXPECT_EQ(NextCorrelationId(traced.worker), server.trace_id);

  // The client span to the upstream shares the new trace and is also marked an error for the 503.
  EXPECT_EQ(proxied->client.trace_id, server.trace_id);
  EXPECT_EQ(proxied->client.Text("error.type"), "503");
  EXPECT_EQ(proxied->client.status, ActivityStatusCode::kError);
  // No upstream answer is made up: the forwarding itself went well.
  EXPECT_EQ(proxied->forward.status, ActivityStatusCode::kUnset);
}

TEST(Tracing, Http2RequestsGetServerSpans) {
  Traced traced(models::SiteFeatures::EnableHttp2);
  SpanRecorder spans(AllSources());
  // Uses the worker's HTTPS port, with HTTP/2 enabled by the site features, and asks curl for
  // HTTP/2.
  const auto run = traced.worker.Curl("app.test", "https", "/h2", {"-i", "--http2"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_NE(run.output.find("HTTP/2 200"), std::string::npos) << run.output;

  const auto proxied = WaitForProxiedSpans(spans);
  ASSERT_TRUE(proxied);
  const RecordedSpan& server = proxied->server;
  EXPECT_EQ(server.Text("network.protocol.version"), "2");
  EXPECT_EQ(server.Text("url.scheme"), "https");
  EXPECT_EQ(server.Text("url.path"), "/h2");
  EXPECT_EQ(server.Number("server.port"), traced.worker.HttpsPort());
  EXPECT_EQ(server.Number("http.response.status_code"), 200);
  // The upstream's traceparent carries the server span's new trace id and the client span's id,
  // just as over HTTP/1.1.
  EXPECT_EQ(Field(run.output, "x-seen-traceparent"),
            "00-" + server.trace_id + "-" + proxied->client.span_id + "-01")
      << run.output;
}

TEST(Tracing, TheHealthFilterLeavesOutHealthPathsOnly) {
  Traced traced;
  SpanRecorder spans(AllSources());
  // The filter is process-wide; only the two requests below run while it is installed.
  HttpServerInstrumentation::SetFilter(worker::observability::RecordsServerSpan);
  const auto health = traced.worker.Curl("app.test", "http", "/Health/live", {"-i"});
  const auto healthz = traced.worker.Curl("app.test", "http", "/healthz", {"-i"});
  // Removed before any ASSERT can end the test early, so later tests never run with the filter
  // installed.
  HttpServerInstrumentation::SetFilter({});
  ASSERT_EQ(health.exit_code, 0) << health.output;
  ASSERT_EQ(healthz.exit_code, 0) << healthz.output;

  // The worker's and the upstream's (our server in this process, with the same filter).
  EXPECT_EQ(spans.WaitFor(2, ServerSpanFor("/healthz")).size(), 2u);
  // The request after the filtered one was recorded, so the filtered one had its chance.
  EXPECT_TRUE(
      spans.WaitFor(1, ServerSpanFor("/Health/live"), std::chrono::milliseconds(0)).empty());
}

TEST(Tracing, DurationHistogramsCarryTheirAttributes) {
  Traced traced;
  MeasurementRecorder measurements(
      {"http.server.request.duration", "http.client.request.duration"});
  const auto run = traced.worker.Curl("app.test", "http", "/status/404", {"-i"});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  using Value = platform::telemetry::StoredTagValue;
  // The worker's request and the upstream's (our server in this process, without routing).
  const auto servers = measurements.WaitFor(2, [](const RecordedMeasurement& m) {
    // The worker's request and the upstream's request for /status/404 each record a measurement
    // with status 404.
    return m.instrument == "http.server.request.duration" &&
           m.Tag("http.response.status_code") == Value(std::int64_t{404});
  });
  ASSERT_EQ(servers.size(), 2u);
  // Only the worker's measurement carries http.route, which tells the two apart.
  const auto routed = std::find_if(servers.begin(), servers.end(),
                                   [](const auto& m) { return m.Tag("http.route").has_value(); });
  ASSERT_NE(routed, servers.end());
  for (const auto& server : servers) {
    EXPECT_EQ(server.Tag("http.request.method"), Value(std::string("GET")));
    EXPECT_EQ(server.Tag("url.scheme"), Value(std::string("http")));
    EXPECT_EQ(server.Tag("network.protocol.version"), Value(std::string("1.1")));
    // server.address is absent on server measurements but present on the client measurement below.
    EXPECT_EQ(server.Tag("server.address"), std::nullopt);
    // A 404 is not an error on a server measurement, while the client measurement below gets
    // error.type "404".
    EXPECT_EQ(server.Tag("error.type"), std::nullopt);
    EXPECT_GT(server.value, 0.0);
    // The duration must be positive and below 15.
    EXPECT_LT(server.value, 15.0);
  }
  // The worker's request took longer than the upstream's within it.
  EXPECT_GT(routed->value, (routed == servers.begin() ? servers[1] : servers[0]).value);

  const auto client = measurements.WaitFor(1, [&](const RecordedMeasurement& m) {
    // Filtered by the upstream's port, so only the worker's request to the upstream matches.
    return m.instrument == "http.client.request.duration" &&
           m.Tag("server.port") == Value(std::int64_t{traced.upstream.Port()});
  });
  ASSERT_EQ(client.size(), 1u);
  EXPECT_EQ(client[0].Tag("http.request.method"), Value(std::string("GET")));
  EXPECT_EQ(client[0].Tag("server.address"), Value(std::string("127.0.0.1")));
  EXPECT_EQ(client[0].Tag("url.scheme"), Value(std::string("http")));
  EXPECT_EQ(client[0].Tag("http.response.status_code"), Value(std::int64_t{404}));
  EXPECT_EQ(client[0].Tag("error.type"), Value(std::string("404")));
}

TEST(Tracing, WithoutListenersNothingIsAddedAndTheClientsTraceparentPassesUnchanged) {
  Traced traced;
  // With no recorder alive, neither instrumentation is enabled.
  ASSERT_FALSE(HttpServerInstrumentation::Enabled());
  ASSERT_FALSE(HttpClientInstrumentation::Enabled());
  const auto plain = traced.worker.Curl("app.test", "http", "/", {"-i"});
  ASSERT_EQ(plain.exit_code, 0) << plain.output;
  // Without listeners the worker adds no traceparent, so the upstream sees none.
  EXPECT_EQ(Field(plain.output, "x-seen-traceparent"), "") << plain.output;

  const std::string traceparent = std::string("00-") + kTraceId + "-" + kParentId + "-01";
  const auto passed =
      traced.worker.Curl("app.test", "http", "/", {"-i", "-H", "traceparent: " + traceparent});
  // A traceparent sent by the client reaches the upstream exactly as it was sent.
  EXPECT_EQ(Field(passed.output, "x-seen-traceparent"), traceparent) << passed.output;
}

}  // namespace
}  // namespace tallwick::testing
