// The rules both HTTP sides share: method normalisation, span names, the authority's host and
// port, and W3C trace context read from and written to HTTP fields.

#include <gtest/gtest.h>

#include <optional>

#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/instrumentation/http_client_instrumentation.h"
#include "platform/telemetry/instrumentation/http_semantic_conventions.h"
#include "platform/telemetry/instrumentation/http_server_instrumentation.h"
#include "platform/telemetry/instrumentation/trace_context_propagation.h"
#include "platform/telemetry/meter.h"

namespace tallwick::platform::telemetry::instrumentation {
namespace {

// Matching is case-sensitive: "get" becomes _OTHER, and the span name then uses "HTTP" in place of
// the method.
TEST(HttpConventions, MethodsOutsideTheRegisteredNineAreOther) {
  const struct {
    std::string_view method;
    std::string_view normalized;
    std::string_view span_name;
  } cases[] = {
      {"GET", "GET", "GET /r"},
      {"PATCH", "PATCH", "PATCH /r"},
      {"get", "_OTHER", "HTTP /r"},
      {"PROPFIND", "_OTHER", "HTTP /r"},
  };
  for (const auto& c : cases) {
    bool known = false;
    // known is set through the pointer and must be false exactly when the result is _OTHER.
    EXPECT_EQ(NormalizeMethod(c.method, &known), c.normalized) << c.method;
    EXPECT_EQ(known, c.normalized != "_OTHER") << c.method;
    EXPECT_EQ(SpanName(NormalizeMethod(c.method), "/r"), c.span_name) << c.method;
  }
  // Without a route, the span name is the method alone.
  EXPECT_EQ(SpanName("GET"), "GET");
}

TEST(HttpConventions, AuthoritySplitsIntoHostAndPort) {
  const struct {
    std::string_view authority;
    std::string_view host;
    std::int64_t port;
  } cases[] = {
      {"app.test", "app.test", 443},
      {"app.test:8080", "app.test", 8080},
      {"[::1]:8443", "::1", 8443},
      {"[::1]", "::1", 443},
      {"app.test:", "app.test", 443},
      {"app.test:99999", "app.test", 443},
      {"app.test:80x", "app.test", 443},
      {"", "", 443},
      {"app.test:0", "app.test", 443},
      {"app.test:65535", "app.test", 65535},
      {"app.test:00080", "app.test", 80},
      {"app.test:-1", "app.test", 443},
      {"app.test:+80", "app.test", 443},
      {"app.test:184467440737095516160080", "app.test", 443},
      {"a:b:80", "a:b", 80},
      {"a:80:b", "a:80", 443},
      {"[::1]:", "::1", 443},
      {"[::1]80", "::1", 443},
      {"[::1", "[::1", 443},
      {"8080", "8080", 443},
  };
  for (const auto& c : cases) {
    // The cases require a split at the last colon outside brackets ("a:b:80" gives host "a:b"),
    // and brackets removed from an IPv6 host. They require the default 443 whenever the port text
    // is empty, signed, non-decimal, zero, above 65535 or overflowing, and allow leading zeros
    // ("00080" gives 80). An unclosed bracket stays in the host as it is.
    const HostAndPort split = SplitAuthority(c.authority, 443);
    EXPECT_EQ(split.host, c.host) << c.authority;
    EXPECT_EQ(split.port, c.port) << c.authority;
  }
}

TEST(HttpConventions, DurationHistogramsInSecondsAdviseTheConventionsBuckets) {
  // The same fourteen boundaries, in seconds, are required of both histograms.
  const std::vector<double> buckets = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25,
                                       0.5,   0.75, 1,     2.5,  5,     7.5, 10};
  const Histogram<double>& server = HttpServerInstrumentation::RequestDuration();
  const Histogram<double>& client = HttpClientInstrumentation::RequestDuration();
  EXPECT_EQ(server.Name(), "http.server.request.duration");
  EXPECT_EQ(client.Name(), "http.client.request.duration");
  for (const Histogram<double>* histogram : {&server, &client}) {
    EXPECT_EQ(histogram->Unit(), "s");
    EXPECT_EQ(histogram->BucketBoundaries(), buckets);
  }
  // Each histogram must belong to the meter named after its instrumentation.
  EXPECT_EQ(server.GetMeter().Name(), HttpServerInstrumentation::kName);
  EXPECT_EQ(client.GetMeter().Name(), HttpClientInstrumentation::kName);
}

TEST(HttpConventions, ClientUrlIsSchemeHostPortAndPathWithTheDefaultPortLeftOut) {
  // The listener selects only the client instrumentation's source, and the test then requires
  // Begin to have produced a span.
  ActivityListener listener(ActivityListenerCallbacks{
      .should_listen_to =
          [](const ActivitySource& s) { return s.Name() == HttpClientInstrumentation::kName; },
      .sample = nullptr,
      .on_started = nullptr,
      .on_stopped = nullptr,
  });
  listener.Start();
  // The port is left out only when it is the scheme's default (80 for http, 443 for https); an
  // IPv6 host gets brackets, and an empty path becomes "/".
  const struct {
    bool https;
    std::string_view host;
    std::int64_t port;
    std::string_view path;
    std::string_view url;
  } cases[] = {
      {false, "app.test", 80, "/a/b", "http://app.test/a/b"},
      {true, "app.test", 443, "/", "https://app.test/"},
      {true, "app.test", 80, "/x", "https://app.test:80/x"},
      {false, "10.0.0.1", 8080, "", "http://10.0.0.1:8080/"},
      {false, "::1", 80, "/v6", "http://[::1]/v6"},
      {true, "fe80::1", 65535, "/v6", "https://[fe80::1]:65535/v6"},
  };
  // Twice: the second pass writes over the kept text of longer and shorter urls.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      http::HttpHeaders headers;
      ClientRequestTelemetry telemetry;
      telemetry.Begin(
          {.method = "GET", .https = c.https, .host = c.host, .port = c.port, .path = c.path},
          headers);
      ASSERT_NE(telemetry.Span(), nullptr);
      const StoredTagValue* url = telemetry.Span()->GetTagItem("url.full");
      ASSERT_NE(url, nullptr);
      EXPECT_EQ(std::get<std::string>(*url), c.url);
      // Ends each span before the next case begins.
      telemetry.Fail("test");
    }
  }
}

// A well-formed traceparent; every accepted case must give it back unchanged from ToTraceParent.
constexpr std::string_view kValid = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

TEST(TraceContextPropagation, ReadsOneValidTraceparentWithItsTracestate) {
  // Each case is read alone and together with the first user-agent field, in one pass.
  const struct {
    http::HttpHeaders headers;
    bool found;
    std::string_view trace_state;
    std::optional<std::string_view> agent;
  } cases[] = {
      {{{"traceparent", std::string(kValid)}}, true, "", std::nullopt},
      {{{"TraceParent", std::string(kValid)}, {"tracestate", "a=1"}, {"tracestate", "b=2"}},
       true,
       "a=1,b=2",
       std::nullopt},
      {{{"tracestate", "a=1"},
        {"tracestate", ""},
        {"tracestate", "b=2"},
        {"tracestate", "c=3"},
        {"traceparent", std::string(kValid)}},
       true,
       "a=1,b=2,c=3",
       std::nullopt},
      {{}, false, "", std::nullopt},
      {{{"traceparent", std::string(kValid)}, {"traceparent", std::string(kValid)}},
       false,
       "",
       std::nullopt},
      {{{"traceparent", "00-00000000000000000000000000000000-b7ad6b7169203331-01"}},
       false,
       "",
       std::nullopt},
      {{{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331"}},
       false,
       "",
       std::nullopt},
      {{{"User-Agent", "first"}, {"traceparent", std::string(kValid)}, {"user-agent", "second"}},
       true,
       "",
       "first"},
      {{{"traceparent", std::string(kValid)},
        {"traceparent", std::string(kValid)},
        {"user-agent", "after a repeated traceparent"}},
       false,
       "",
       "after a repeated traceparent"},
  };
  // The cases show that names match case-insensitively and that tracestate fields join with commas
  // in order, with empty ones skipped. Their order relative to traceparent does not matter, and a
  // repeated or malformed traceparent gives no context. The first user-agent field is reported
  // even when the traceparent is rejected.
  for (const auto& c : cases) {
    std::optional<std::string_view> agent;
    // agent is set through the pointer; it stays nullopt when no user-agent field exists.
    const auto with_agent = ExtractTraceContext(c.headers, "user-agent", &agent);
    EXPECT_EQ(agent, c.agent);
    for (const auto& context : {ExtractTraceContext(c.headers), with_agent}) {
      ASSERT_EQ(context.has_value(), c.found);
      if (!context) continue;
      // Every extracted context is marked remote.
      EXPECT_TRUE(context->is_remote);
      EXPECT_EQ(context->ToTraceParent(), kValid);
      EXPECT_EQ(context->trace_state, c.trace_state);
    }
  }
}

TEST(TraceContextPropagation, WritingReplacesTheFieldsThatWereThere) {
  http::HttpHeaders headers{
      {"TraceParent", "00-11111111111111111111111111111111-2222222222222222-00"},
      {"tracestate", "old=1"},
      {"x-other", "kept"}};
  auto context = ExtractTraceContext(http::HttpHeaders{{"traceparent", std::string(kValid)}});
  ASSERT_TRUE(context);
  // The existing TraceParent is replaced despite its different case, and tracestate is removed
  // because the context's trace_state is empty; unrelated fields are kept.
  InjectTraceContext(*context, headers);
  EXPECT_EQ(headers.Get("traceparent"), kValid);
  EXPECT_FALSE(headers.Contains("tracestate"));
  EXPECT_EQ(headers.Get("x-other"), "kept");
  EXPECT_EQ(headers.Size(), 2u);

  // A non-empty trace_state brings the field back, so the count rises to 3.
  context->trace_state = "new=2";
  InjectTraceContext(*context, headers);
  EXPECT_EQ(headers.Get("tracestate"), "new=2");
  EXPECT_EQ(headers.Size(), 3u);
}

}  // namespace
}  // namespace tallwick::platform::telemetry::instrumentation
