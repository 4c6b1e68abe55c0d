// The server's span per request as the pipeline sees it: current while routing and the steps run,
// not current once the request is suspended, never left behind for the next request on the
// thread; and no span while nobody listens.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixtures/server_fixture.h"
#include "fixtures/telemetry_recorder.h"
#include "platform/http/server/routing/request_pipeline_builder.h"
#include "platform/telemetry/instrumentation/http_server_instrumentation.h"
#include "test_clients.h"

namespace tallwick::platform::http::testing {
namespace {

using ::tallwick::testing::RecordedSpan;
using ::tallwick::testing::ServerFixture;
using ::tallwick::testing::SpanRecorder;
using telemetry::Activity;
using telemetry::instrumentation::HttpServerInstrumentation;

namespace asio = boost::asio;

// Turns the thread's current activity into text, so a header or body can show either the trace id
// or its absence as "none".
std::string CurrentTraceId() {
  const Activity* current = Activity::Current();
  return current ? current->TraceId().ToHexString() : "none";
}

// Answers with the activity current after a suspension in its body.
asio::awaitable<void> AnswerAfterSuspending(HttpContext& context) {
  // Posting to its own executor makes the coroutine really suspend and resume. The read after it
  // shows what is current on resumption, and the test expects "none".
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  const std::string text = CurrentTraceId();
  context.Response().headers.Set("Content-Length", std::to_string(text.size()));
  co_await context.WriteBodyAsync(std::span<const char>(text.data(), text.size()));
}

// The one route "/{**rest}" matches every path, so both "/a/b" and "/unrecorded" reach the
// handler. The span name is built from this template, not from the display name.
std::unique_ptr<RequestHandler> Application() {
  Endpoint::Definition definition;
  definition.display_name = "any";
  definition.route = "/{**rest}";
  definition.handler = MakeRequestHandler(AnswerAfterSuspending);
  auto endpoints =
      std::make_shared<StaticEndpointDataSource>(EndpointList{Endpoint::Create(definition)});
  return RequestPipelineBuilder(endpoints)
      .Use([](HttpContext& context) {
        // The step runs before the handler without suspending. For a filtered request there is no
        // span, so both sides are presumably null and the test still expects "yes".
        const bool same = Activity::Current() == context.RequestActivity();
        context.Response().headers.Set("X-Step-Current", CurrentTraceId());
        context.Response().headers.Set("X-Step-Same", same ? "yes" : "no");
      })
      .Build();
}

// Installs a filter that excludes "/unrecorded" for as long as the object lives, and clears it on
// destruction so the filter does not carry over into later tests.
struct Filtered {
  Filtered() {
    HttpServerInstrumentation::SetFilter(
        [](const auto& request) { return request.path != "/unrecorded"; });
  }
  ~Filtered() { HttpServerInstrumentation::SetFilter({}); }
};

TEST(RequestTelemetry, TheSpanIsCurrentDuringTheStepsOnlyAndNotLeftForTheNextRequest) {
  auto application = Application();
  // One I/O thread, so both requests run on the same thread.
  ServerFixture server(*application, {.io_threads = 1});
  // The recorder listening is what enables the instrumentation, so it exists before any request is
  // sent.
  SpanRecorder spans({std::string(HttpServerInstrumentation::kName)});
  const Filtered filter;
  RawClient client(server.Port());

  ASSERT_TRUE(client.Send(
      MakeRequest("GET /a/b?x=1 HTTP/1.1",
                  {"Host: app.test:8080",
                   "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"})));
  const auto first = client.ReadResponse();
  ASSERT_TRUE(first);
  // The step sees the trace id taken from the incoming traceparent, which shows the span continued
  // the caller's trace.
  EXPECT_EQ(first->Header("X-Step-Current"), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(first->Header("X-Step-Same"), "yes");
  EXPECT_EQ(first->body, "none");  // after the suspension

  ASSERT_TRUE(client.Send(MakeRequest("GET /unrecorded HTTP/1.1", {"Host: app.test"})));
  const auto second = client.ReadResponse();
  ASSERT_TRUE(second);
  // The same thread serves this request right after the first one; "none" shows the first
  // request's span was not left current.
  EXPECT_EQ(second->Header("X-Step-Current"), "none");
  EXPECT_EQ(second->Header("X-Step-Same"), "yes");

  const auto recorded = spans.WaitFor(1, [](const RecordedSpan&) { return true; });
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "GET /{**rest}");
  // The caller's span id from traceparent becomes the parent of the server span.
  EXPECT_EQ(recorded[0].parent_span_id, "b7ad6b7169203331");
  EXPECT_EQ(recorded[0].Text("url.path"), "/a/b");
  // The Host value "app.test:8080" is split into server.address and the numeric server.port.
  EXPECT_EQ(recorded[0].Text("server.address"), "app.test");
  EXPECT_EQ(recorded[0].Number("server.port"), 8080);
  // Exactly one span: the filtered second request recorded none.
  EXPECT_EQ(spans.Spans().size(), 1u);
}

// The four header sets are an all-zero parent id, an upper-case trace id, the version field "ff",
// and the valid header sent twice. None of them may continue the given trace.
TEST(RequestTelemetry, MalformedOrRepeatedTraceparentsStartNewTraces) {
  auto application = Application();
  ServerFixture server(*application, {.io_threads = 1});
  SpanRecorder spans({std::string(HttpServerInstrumentation::kName)});
  RawClient client(server.Port());
  const std::string valid = "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  const std::vector<std::vector<std::string>> cases = {
      {"traceparent: 00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01"},
      {"traceparent: 00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01"},
      {"traceparent: ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
      {valid, valid},
  };
  for (const auto& fields : cases) {
    std::vector<std::string> head = {"Host: app.test"};
    head.insert(head.end(), fields.begin(), fields.end());
    ASSERT_TRUE(client.Send(MakeRequest("GET / HTTP/1.1", head)));
    ASSERT_TRUE(client.ReadResponse());
  }
  const auto recorded = spans.WaitFor(cases.size(), [](const RecordedSpan&) { return true; });
  ASSERT_EQ(recorded.size(), cases.size());
  for (const auto& span : recorded) {
    // An empty parent id, together with a different trace id, means each request started a fresh
    // trace.
    EXPECT_EQ(span.parent_span_id, "");
    EXPECT_NE(span.trace_id, "0af7651916cd43dd8448eb211c80319c");
  }
}

TEST(RequestTelemetry, NoSpanWhileNobodyListens) {
  auto application = Application();
  ServerFixture server(*application, {.io_threads = 1});
  // No recorder exists in this test, so the precondition is that nobody listens to the
  // instrumentation.
  ASSERT_FALSE(HttpServerInstrumentation::Enabled());
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(MakeRequest(
      "GET / HTTP/1.1",
      {"Host: app.test", "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"})));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  // Even with a valid traceparent, no activity becomes current when nobody listens.
  EXPECT_EQ(response->Header("X-Step-Current"), "none");
}

}  // namespace
}  // namespace tallwick::platform::http::testing
