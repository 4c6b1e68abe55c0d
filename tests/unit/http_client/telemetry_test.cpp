// The client's span per request: its parent (given, or the thread's current activity), the
// traceparent the server receives, attributes and failures; none for a request that opts out.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fixtures/telemetry_recorder.h"
#include "platform/http/client/http_client.h"
#include "platform/telemetry/instrumentation/http_client_instrumentation.h"
#include "platform/telemetry/instrumentation/http_server_instrumentation.h"
#include "upstream_fixture.h"

namespace tallwick::platform::http::client {
namespace {

namespace asio = boost::asio;
using ::tallwick::testing::RecordedSpan;
using ::tallwick::testing::SpanRecorder;
using telemetry::ActivityKind;
using telemetry::ActivityStatusCode;
using telemetry::instrumentation::HttpClientInstrumentation;
using telemetry::instrumentation::HttpServerInstrumentation;
using testing::RunIo;
using testing::Upstream;

// Source for the parent and current activities the tests start themselves; it is listed in Sources
// so the recorder also hears it.
const telemetry::ActivitySource kTestSource("Tallwick.Tests.ClientTelemetry");

// The recorder listens to three sources: client spans, spans of the Upstream server, and this
// test's own. Without the server name, the checks on server spans would find nothing.
std::set<std::string> Sources() {
  return {std::string(HttpClientInstrumentation::kName),
          std::string(HttpServerInstrumentation::kName), kTestSource.Name()};
}

// The base address lets the relative URI in Get resolve to the loopback upstream on `port`.
HttpClient ClientFor(std::uint16_t port) {
  HttpClient client(HttpClientHandler::Create(HttpClientHandlerSettings{}));
  client.SetBaseAddress(net::Uri::TryCreateAbsolute("http://127.0.0.1:" + std::to_string(port)));
  return client;
}

// Runs one GET to completion on its own io_context and returns the status. The body is read to the
// end before returning. A null `parent` leaves the client to choose one, and `instrumented` false
// opts the request out. The query carries a token so that url.full can be checked without it.
int Get(HttpClient& client, const telemetry::Activity* parent, bool instrumented = true) {
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<int> {
    HttpClientRequest request;
    request.uri = "/hello?token=secret";
    request.parent_activity = parent;
    request.instrumented = instrumented;
    HttpClientResponse response = co_await client.SendAsync(std::move(request));
    co_await response.ReadBodyToEndAsync();
    co_return response.StatusCode();
  };
  return RunIo(io, exchange());
}

bool IsClient(const RecordedSpan& span) {
  return span.kind == ActivityKind::kClient;
}
bool IsServer(const RecordedSpan& span) {
  return span.kind == ActivityKind::kServer;
}

TEST(HttpClientTelemetry, TheServerReceivesTheClientSpansContext) {
  Upstream upstream;
  SpanRecorder spans(Sources());
  HttpClient client = ClientFor(upstream.Port());
  telemetry::ActivityHandle parent =
      kTestSource.StartActivity("parent", ActivityKind::kInternal, telemetry::ActivityContext{});
  ASSERT_TRUE(parent);
  // Given explicitly; the thread's current activity is another one.
  const telemetry::ActivityHandle other = kTestSource.StartActivity("other");
  // The parent is passed explicitly while `other` is the thread's current activity, so the client
  // span must hang under `parent`, not `other`.
  ASSERT_EQ(Get(client, parent.Get()), 200);

  const auto clients = spans.WaitFor(1, IsClient);
  ASSERT_EQ(clients.size(), 1u);
  const RecordedSpan& span = clients[0];
  EXPECT_EQ(span.trace_id, parent->TraceId().ToHexString());
  EXPECT_EQ(span.parent_span_id, parent->SpanId().ToHexString());
  EXPECT_EQ(span.name, "GET");
  EXPECT_EQ(span.Text("http.request.method"), "GET");
  EXPECT_EQ(span.Text("server.address"), "127.0.0.1");
  EXPECT_EQ(span.Number("server.port"), upstream.Port());
  // The request was "/hello?token=secret"; the recorded URL stops at the path, so the query and
  // its token are not in the span.
  EXPECT_EQ(span.Text("url.full"),
            "http://127.0.0.1:" + std::to_string(upstream.Port()) + "/hello");
  EXPECT_EQ(span.Number("http.response.status_code"), 200);
  // A 200 response leaves the status unset rather than setting it to ok.
  EXPECT_EQ(span.status, ActivityStatusCode::kUnset);

  // The upstream (our server) took the traceparent as its parent.
  const auto servers = spans.WaitFor(1, IsServer);
  ASSERT_EQ(servers.size(), 1u);
  // The link between the two spans can only come from the traceparent header: same trace, client
  // span as parent, and marked remote.
  EXPECT_EQ(servers[0].trace_id, span.trace_id);
  EXPECT_EQ(servers[0].parent_span_id, span.span_id);
  EXPECT_TRUE(servers[0].remote_parent);
  // The client's span was never left current.
  EXPECT_EQ(telemetry::Activity::Current(), other.Get());
}

TEST(HttpClientTelemetry, WithoutAParentTheCurrentActivityIsTheParent) {
  Upstream upstream;
  SpanRecorder spans(Sources());
  HttpClient client = ClientFor(upstream.Port());
  const telemetry::ActivityHandle current = kTestSource.StartActivity("current");
  // With a null parent, the activity `current` started on this thread must become the client
  // span's parent.
  ASSERT_EQ(Get(client, nullptr), 200);
  const auto clients = spans.WaitFor(1, IsClient);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].parent_span_id, current->SpanId().ToHexString());
}

TEST(HttpClientTelemetry, ARefusedConnectionIsAnErrorWithItsKind) {
  // The port comes from an Upstream destroyed at the end of the block, so connecting to it is
  // refused.
  std::uint16_t port = 0;
  {
    Upstream closed;
    port = closed.Port();
  }
  SpanRecorder spans(Sources());
  HttpClient client = ClientFor(port);
  EXPECT_THROW(Get(client, nullptr), HttpRequestError);
  const auto clients = spans.WaitFor(1, IsClient);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].Text("error.type"), "connection_refused");
  // No response arrived, so the span carries no status-code tag at all, not even zero.
  EXPECT_EQ(clients[0].Tag("http.response.status_code"), nullptr);
  EXPECT_EQ(clients[0].status, ActivityStatusCode::kError);
}

TEST(HttpClientTelemetry, ARequestThatOptsOutGetsNoSpanAndSendsNoTraceparent) {
  Upstream upstream;
  SpanRecorder spans(Sources());
  HttpClient client = ClientFor(upstream.Port());
  const telemetry::ActivityHandle current = kTestSource.StartActivity("current");
  // `current` is passed as the parent, yet with instrumented false the server span has no parent,
  // so no traceparent header was sent.
  ASSERT_EQ(Get(client, current.Get(), false), 200);
  const auto servers = spans.WaitFor(1, IsServer);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].parent_span_id, "");
  // The server span has already been seen, so a zero-length wait only confirms that no client span
  // was recorded.
  EXPECT_TRUE(spans.WaitFor(1, IsClient, std::chrono::milliseconds(0)).empty());
}

}  // namespace
}  // namespace tallwick::platform::http::client
