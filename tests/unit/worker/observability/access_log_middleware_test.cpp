// The access-log middleware around a fake request: the summary and detail lines, the entry member
// by member, the channel, the two metrics, and its helpers (correlation id, clamping, routing
// identifiers, status classes).

#include "worker/observability/access_log_middleware.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/fake_http_context.h"
#include "fixtures/memory_log_sink.h"
#include "models/bootstrap_models.h"
#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "worker/host/worker_options.h"
#include "worker/observability/access_log_channel.h"
#include "worker/state/runtime_state.h"

namespace tallwick::worker::observability {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::Guid;
using platform::logging::LogLevel;
using platform::telemetry::InMemoryMetricCollector;
using tallwick::testing::CapturedLogs;
using tallwick::testing::FakeHttpContext;
using tallwick::testing::RunAwaitable;

// Mixed-case hex digits. Parsed, it is the same identifier as
// "01234567-89ab-cdef-0123-456789abcdef". The metrics below are looked up under the all-lower-case
// form, so the site tag is not the metadata text as sent.
constexpr std::string_view kSite = "0123456789abcdef0123456789ABCDEF";
// Each of these three parses to an identifier made of that one digit, so a mix-up between route,
// cluster and destination shows in the expectations.
constexpr std::string_view kRoute = "11111111111111111111111111111111";
constexpr std::string_view kCluster = "22222222222222222222222222222222";
constexpr std::string_view kDestination = "33333333333333333333333333333333";

// A type of its own, so the failure tests can tell this exception apart from anything the
// middleware might throw instead.
struct EndpointFailure : std::runtime_error {
  EndpointFailure() : std::runtime_error("upstream exploded") {}
};

// The rest of the pipeline, as a function.
class Rest final : public http::RequestNext::Walker {
 public:
  // Wraps the test's lambda, so that the middleware's next step runs code the test chooses.
  explicit Rest(std::function<asio::awaitable<void>(http::HttpContext&)> run)
      : run_(std::move(run)) {}
  // The index argument is ignored, and every call runs the same function with the middleware's
  // context.
  asio::awaitable<void> Continue(http::HttpContext& context, std::size_t) const override {
    return run_(context);
  }

 private:
  std::function<asio::awaitable<void>(http::HttpContext&)> run_;
};

// An empty `length` sets no Content-Length, which leaves the entry's Response Bytes absent. For
// example, "5" gives Bytes 5, while "" gives nullopt.
asio::awaitable<void> Answer(http::HttpContext& context, int status, std::string length) {
  context.Response().status = status;
  if (!length.empty()) context.Response().headers.Set("Content-Length", std::move(length));
  co_await context.CompleteAsync();
}

// Region and Pool reach the entry's Worker block. The redacted keys are matched in any case: "REF"
// and "Token" are redacted too. The controller URI is needed only to build the resolved options.
host::ResolvedWorkerOptions Options() {
  host::WorkerOptions options;
  options.RegionCode = "eu-west";
  options.Pool = "edge";
  options.RedactedQueryStringKeys = {"token", "ref"};
  return host::ResolvedWorkerOptions(
      *platform::net::Uri::TryCreateAbsolute("https://controller.test"), options);
}

// The members are built in declaration order, and the middleware comes last so that its runtime,
// options, channel and logger already exist. The constructor body then gives the runtime a
// bootstrap whose WorkerId the entries must carry.
struct Harness {
  Harness() {
    auto bootstrap = std::make_shared<models::WorkerBootstrapModel>();
    bootstrap->WorkerId = worker_id;
    runtime.Swap(bootstrap, {}, {}, {});
  }

  // Runs the middleware with `rest` behind it; returns what came out of it.
  std::exception_ptr Run(http::HttpContext& context,
                         std::function<asio::awaitable<void>(http::HttpContext&)> rest) {
    // The walker stays alive until RunAwaitable has run the middleware to completion. Only after
    // that does Run return.
    const Rest walker(std::move(rest));
    // The exception is returned rather than let through, so tests can check both its type and its
    // identity.
    try {
      RunAwaitable(middleware.InvokeAsync(context, http::RequestNext(walker, 0)));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Reads in channel order until the channel is empty. One request should leave exactly one entry.
  std::vector<AccessLogEntryPtr> Entries() {
    std::vector<AccessLogEntryPtr> entries;
    AccessLogEntryPtr entry;
    while (channel.TryRead(entry))
      entries.push_back(entry);
    return entries;
  }

  // Looks up the counter point by both tags. A missing point reads as 0, so a wrong tag shows up
  // as a count mismatch rather than a crash.
  std::int64_t Count(std::string_view site, std::string_view status_class) const {
    const auto point = metrics.Find("tallwick.worker.requests_total",
                                    {{"site_id", site}, {"status_class", status_class}});
    return point ? std::get<std::int64_t>(point->value) : 0;
  }

  const Guid worker_id = Guid::Parse("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  CapturedLogs logs;
  state::RuntimeState runtime;
  const host::ResolvedWorkerOptions options = Options();
  AccessLogChannel channel;
  // Only instruments on the "Tallwick.Worker" meter are collected.
  InMemoryMetricCollector metrics{{.meter_names = {"Tallwick.Worker"}}};
  AccessLogMiddleware middleware{runtime, options, channel,
                                 logs.factory.CreateLogger("Tallwick.Worker.Services.Access")};
};

// The fields are chosen so that each one shows a rule. The decoded path differs from the raw
// target. Two User-Agent fields differ only in case. Content length 12 becomes Request Bytes.
// Connection id 0x2A feeds the fallback correlation id "2A:0".
FakeHttpContext PlainRequest() {
  FakeHttpContext context;
  context.request.method = "POST";
  context.request.scheme = "http";
  context.request.authority = "shop.test:8080";
  context.request.path = "/cart/a b";
  // Only the path (with its space) and the query show in the line and the entry. The
  // percent-encoded raw target shows in neither.
  context.request.raw_target = "/cart/a%20b?token=s3cret&x=1";
  context.request.query = "?token=s3cret&x=1";
  context.request.version = http::HttpVersion::Http11;
  context.request.content_length = 12;
  context.request.headers.Add("User-Agent", "agent/1");
  // Same name in lower case. It is still joined with the first field, giving "agent/1,agent/2".
  context.request.headers.Add("user-agent", "agent/2");
  context.request.headers.Add("Referer", "https://from.test/");
  context.connection.id = 0x2A;
  context.connection.remote_address = "192.0.2.7";
  context.connection.is_tls = false;
  return context;
}

// Fills the proxy's record as its route handler does, with views into `metadata`.
void Routed(FakeHttpContext& context, const std::vector<http::RouteMetadataEntry>& metadata,
            std::string_view destination = kDestination) {
  // The entry's RouteId comes from the "RouteId" metadata, not from this non-hex route_id. With
  // empty metadata, the route id is absent while the destination is still present.
  http::ProxyRequestRecord& record = context.ProxyRecord();
  record.reached_route = true;
  record.route_id = "route-config-id";
  record.cluster_id = kCluster;
  // An empty destination leaves the parsed DestinationId absent.
  record.destination_id = destination;
  record.route_metadata = metadata;
}

TEST(AccessLogMiddleware, LogsBuildsOffersAndCountsOnePlainRequest) {
  Harness h;
  FakeHttpContext context = PlainRequest();
  // SiteId and RouteId come only from this metadata. It must outlive the context, since the record
  // holds views into it.
  const std::vector<http::RouteMetadataEntry> metadata{{"RouteId", kRoute}, {"SiteId", kSite}};
  Routed(context, metadata);
  ASSERT_EQ(h.Run(context, [](http::HttpContext& c) { return Answer(c, 201, "5"); }), nullptr);

  const auto records = h.logs.sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->Level(), LogLevel::Information);
  EXPECT_TRUE(records[0]->Exceptions().empty());
  const std::string summary(records[0]->Message());
  // The summary shows the decoded path and the redacted query, never the raw target or the secret.
  EXPECT_TRUE(summary.starts_with("tallwick.access POST /cart/a b?token=REDACTED&x=1 -> 201 in "))
      << summary;
  EXPECT_TRUE(summary.ends_with("ms")) << summary;
  // DurationMs is formatted with two decimals, which is why the message ends in "ms" after a
  // number.
  EXPECT_EQ(records[0]->Template(),
            "tallwick.access {Method} {Path}{Query} -> {StatusCode} in {DurationMs:F2}ms");

  const auto entries = h.Entries();
  ASSERT_EQ(entries.size(), 1u);
  const models::AccessLogEntry& e = *entries[0];
  EXPECT_EQ(records[1]->Level(), LogLevel::Information);
  EXPECT_EQ(records[1]->Template(), "tallwick.access.detail {AccessLog}");
  // The detail line is the prefix followed by the entry's own ToString, so line and entry cannot
  // disagree.
  EXPECT_EQ(records[1]->Message(), "tallwick.access.detail " + e.ToString());

  // The timestamp is taken in UTC, so its offset is zero.
  EXPECT_EQ(e.Timestamp.OffsetMinutes(), 0);
  EXPECT_EQ(e.Worker->WorkerId, h.worker_id);
  EXPECT_EQ(e.Worker->Region, "eu-west");
  EXPECT_EQ(e.Worker->Pool, "edge");
  const models::AccessLogRequest& r = *e.Request;
  EXPECT_EQ(r.Host, "shop.test:8080");
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Path, "/cart/a b");
  EXPECT_EQ(r.Query, "?token=REDACTED&x=1");
  EXPECT_EQ(r.Protocol, "HTTP/1.1");
  EXPECT_EQ(r.ClientIp, "192.0.2.7");
  EXPECT_EQ(r.UserAgent, "agent/1,agent/2");
  EXPECT_EQ(r.Bytes, 12);
  EXPECT_EQ(r.Referer, "https://from.test/");
  EXPECT_EQ(e.Response->Status, 201);
  EXPECT_GE(e.Response->DurationMs, 0.0);
  EXPECT_EQ(e.Response->Bytes, 5);
  // The mixed-case kSite compares equal to the lower-case hyphenated identifier.
  EXPECT_EQ(e.Proxy->SiteId, Guid::Parse("01234567-89ab-cdef-0123-456789abcdef"));
  EXPECT_EQ(e.Proxy->RouteId, Guid::Parse("11111111-1111-1111-1111-111111111111"));
  EXPECT_EQ(e.Proxy->ClusterId, Guid::Parse("22222222-2222-2222-2222-222222222222"));
  EXPECT_EQ(e.Proxy->DestinationId, Guid::Parse("33333333-3333-3333-3333-333333333333"));
  EXPECT_FALSE(e.Tls.has_value());
  EXPECT_FALSE(e.Waf.has_value());
  EXPECT_EQ(e.CorrelationId, "2A:0");  // the fake context's request number is 0

  // One request with status 201 adds one to the "2xx" bucket under the lower-case site tag.
  EXPECT_EQ(h.Count("0123456789abcdef0123456789abcdef", "2xx"), 1);
  const auto duration =
      h.metrics.Find("tallwick.worker.request_duration_ms",
                     {{"site_id", std::string_view("0123456789abcdef0123456789abcdef")},
                      {"status_class", std::string_view("2xx")}});
  ASSERT_TRUE(duration.has_value());
  // The histogram holds one sample, and its sum equals the entry's duration. The same measurement
  // feeds both the metric and the entry.
  EXPECT_EQ(std::get<platform::telemetry::HistogramPoint>(duration->value).count, 1u);
  EXPECT_DOUBLE_EQ(std::get<platform::telemetry::HistogramPoint>(duration->value).sum,
                   e.Response->DurationMs);
}

// A failure behind the middleware is still logged and counted, then rethrown unchanged.
TEST(AccessLogMiddleware, AFailureIsLoggedAsWarningThenPassesOnUnchanged) {
  Harness h;
  FakeHttpContext context = PlainRequest();
  const std::exception_ptr failure =
      h.Run(context, [](http::HttpContext&) -> asio::awaitable<void> {
        // The co_return below makes the lambda a coroutine, so the throw happens while the
        // middleware awaits it, not when the lambda is called.
        throw EndpointFailure();
        co_return;
      });
  ASSERT_NE(failure, nullptr);
  try {
    std::rethrow_exception(failure);
  } catch (const EndpointFailure& e) {
    EXPECT_STREQ(e.what(), "upstream exploded");
  } catch (...) {
    ADD_FAILURE() << "another exception came out";
  }

  const auto records = h.logs.sink->Records();
  ASSERT_EQ(records.size(), 2u);
  // When the rest fails, the summary becomes a Warning that carries the exception.
  EXPECT_EQ(records[0]->Level(), LogLevel::Warning);
  ASSERT_EQ(records[0]->Exceptions().size(), 1u);
  EXPECT_EQ(records[0]->Exceptions()[0].message, "upstream exploded");
  EXPECT_TRUE(std::string(records[0]->Message()).starts_with("tallwick.access POST /cart/a b"));
  // The detail line stays Information without the exception, so the failure is logged only once.
  EXPECT_EQ(records[1]->Level(), LogLevel::Information);
  EXPECT_TRUE(records[1]->Exceptions().empty());
  const auto entries = h.Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The status standing when the rest failed: nobody had set one.
  EXPECT_EQ(entries[0]->Response->Status, 200);
  // Answer never ran, so no Content-Length was set and Response Bytes stays absent.
  EXPECT_EQ(entries[0]->Response->Bytes, std::nullopt);
  // With no route the site tag is the empty string. The standing status 200 counts as "2xx".
  EXPECT_EQ(h.Count("", "2xx"), 1);
}

// The middleware must rethrow the very exception object, not a copy or a wrapper.
TEST(AccessLogMiddleware, AnExceptionObjectComesOutAsTheSameObject) {
  Harness h;
  FakeHttpContext context = PlainRequest();
  auto original = std::make_exception_ptr(EndpointFailure());
  const std::exception_ptr out = h.Run(context, [&](http::HttpContext&) -> asio::awaitable<void> {
    // Rethrows a stored exception_ptr. Equality of exception_ptr values then proves the same
    // object came out.
    std::rethrow_exception(original);
    co_return;
  });
  EXPECT_EQ(out, original);
}

// Each case gets a fresh harness and a bare context, so only TLS differs between them.
TEST(AccessLogMiddleware, TlsDetailsWafItemsAndAbsentHeaders) {
  struct Case {
    const char* name;
    bool tls;
    std::optional<std::string> sni;
    std::optional<models::AccessLogTls> expected_tls;
  };
  const Case cases[] = {
      {"plain", false, std::nullopt, std::nullopt},
      {"https with sni", true, "shop.test", models::AccessLogTls{"shop.test", "Tls13"}},
      {"https without sni", true, std::nullopt, models::AccessLogTls{"", "Tls13"}},
  };
  for (const Case& c : cases) {
    Harness h;
    FakeHttpContext context;
    context.request.method = "GET";
    context.request.path = "/";
    context.request.version = http::HttpVersion::Http2;
    context.connection.is_tls = c.tls;
    context.connection.sni = c.sni;
    // The protocol text is copied into the Tls block as given. For example, "Tls13" stays "Tls13".
    context.connection.tls_protocol = c.tls ? "Tls13" : "";
    // A text decision alone is enough for a Waf block. A rule id that is not text is left out.
    context.Items().SetText("waf.decision", "Log");
    context.Items().Set("waf.rule_id", std::any(7));  // not text: absent
    // An empty length means no Content-Length, so Response Bytes stays absent.
    ASSERT_EQ(h.Run(context, [](http::HttpContext& ctx) { return Answer(ctx, 204, ""); }), nullptr);
    const auto entries = h.Entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    const models::AccessLogEntry& e = *entries[0];
    ASSERT_EQ(e.Tls.has_value(), c.expected_tls.has_value()) << c.name;
    if (c.expected_tls) {
      EXPECT_EQ(e.Tls->Sni, c.expected_tls->Sni) << c.name;
      EXPECT_EQ(e.Tls->Protocol, c.expected_tls->Protocol) << c.name;
    }
    ASSERT_TRUE(e.Waf.has_value()) << c.name;
    EXPECT_EQ(e.Waf->Decision, "Log");
    EXPECT_EQ(e.Waf->RuleId, std::nullopt);
    // In a bare context, Host and UserAgent come out as empty strings, while Query, ClientIp,
    // Bytes and Referer are absent.
    EXPECT_EQ(e.Request->Host, "");
    EXPECT_EQ(e.Request->Query, std::nullopt);
    EXPECT_EQ(e.Request->Protocol, "HTTP/2");
    EXPECT_EQ(e.Request->ClientIp, std::nullopt);
    EXPECT_EQ(e.Request->UserAgent, "");
    EXPECT_EQ(e.Request->Bytes, std::nullopt);
    EXPECT_EQ(e.Request->Referer, std::nullopt);
    EXPECT_EQ(e.Proxy->SiteId, std::nullopt);
    EXPECT_EQ(e.Response->Bytes, std::nullopt);
    // The first record is the summary, which starts with method, path and status.
    EXPECT_TRUE(std::string(h.logs.sink->Records()[0]->Message())
                    .starts_with("tallwick.access GET / -> 204 in "));
  }
}

// A decision stored as a non-text value gives no Waf block, even when a text rule id is present.
TEST(AccessLogMiddleware, NoWafDecisionWithoutTheTextItem) {
  Harness h;
  FakeHttpContext context = PlainRequest();
  context.Items().Set("waf.decision", std::any(1));
  context.Items().SetText("waf.rule_id", "r-9");
  ASSERT_EQ(h.Run(context, [](http::HttpContext& c) { return Answer(c, 200, ""); }), nullptr);
  EXPECT_FALSE(h.Entries().at(0)->Waf.has_value());
}

TEST(AccessLogMiddleware, AQueryOfOnlyTheQuestionMarkShowsInBoth) {
  Harness h;
  FakeHttpContext context = PlainRequest();
  // A query of just "?" is kept as it is in both places, not treated as empty.
  context.request.query = "?";
  ASSERT_EQ(h.Run(context, [](http::HttpContext& c) { return Answer(c, 200, ""); }), nullptr);
  EXPECT_EQ(h.Entries().at(0)->Request->Query, "?");
  EXPECT_TRUE(std::string(h.logs.sink->Records()[0]->Message())
                  .starts_with("tallwick.access POST /cart/a b? -> 200 in "));
}

TEST(AccessLogMiddleware, ARedactedValueReachesNeitherLineNorEntry) {
  Harness h;
  FakeHttpContext context = PlainRequest();
  // Redaction ignores the case of the key. The expected query keeps one pair per redacted key: the
  // later "token=again" vanishes rather than becoming a second REDACTED.
  context.request.query = "?REF=abc&b=1&Token=s3cret&token=again";
  ASSERT_EQ(h.Run(context, [](http::HttpContext& c) { return Answer(c, 200, ""); }), nullptr);
  const auto entries = h.Entries();
  EXPECT_EQ(entries.at(0)->Request->Query, "?REF=REDACTED&b=1&Token=REDACTED");
  // Every record is checked, so no secret may leak through either the summary or the detail line.
  for (const auto& record : h.logs.sink->Records()) {
    const std::string message(record->Message());
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("abc"), std::string::npos) << message;
    EXPECT_EQ(message.find("again"), std::string::npos) << message;
  }
}

TEST(AccessLogMiddleware, CorrelationIdFromHeaderSpanOrRequestIdentifier) {
  // 300 characters, which is above the 256-unit clamp.
  const std::string long_id(300, 'c');
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string expected;
  };
  // The header value is used as sent: not trimmed, with several values joined by commas, and
  // clamped. A blank, empty or missing header falls back to the connection id in hex, a colon and
  // the request number.
  const Case cases[] = {
      {"as sent, not trimmed", {" id-1 "}, " id-1 "},
      {"several values joined", {"a", "b"}, "a,b"},
      {"clamped to 256", {long_id}, long_id.substr(0, 256)},
      {"blank is ignored", {" \t "}, "2A:0"},
      {"empty is ignored", {""}, "2A:0"},
      {"absent", {}, "2A:0"},
  };
  for (const Case& c : cases) {
    Harness h;
    FakeHttpContext context = PlainRequest();
    for (const std::string& value : c.headers)
      context.request.headers.Add("x-correlation-id", value);
    ASSERT_EQ(h.Run(context, [](http::HttpContext& ctx) { return Answer(ctx, 200, ""); }), nullptr);
    EXPECT_EQ(h.Entries().at(0)->CorrelationId, c.expected) << c.name;
  }
}

// The logged fields are found in one pass over the request's fields: by name in any case, among
// other fields of the same length, each one's values joined in the order sent.
TEST(AccessLogMiddleware, LoggedFieldsAreJoinedWhateverTheirCaseAndPlace) {
  // Longer than the clamp, to show the clamp applies to User-Agent too.
  const std::string long_agent(300, 'u');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user_agent;
    std::optional<std::string> referer;
    std::string correlation_id;
  };
  // Each logged name shares its length with another field: Set-Cookie with User-Agent (10),
  // Expires with Referer (7), Content-Location with X-Correlation-Id (16). A match by length alone
  // would pick up the wrong values.
  const Case cases[] = {
      {"interleaved with same-length fields",
       {{"Set-Cookie", "s=1"},
        {"user-agent", "curl/8"},
        {"Expires", "0"},
        {"REFERER", "https://a.test/"},
        {"Content-Location", "/elsewhere"},
        {"x-correlation-ID", "c1"},
        {"User-Agent", "extra"},
        {"referer", "https://b.test/"},
        {"X-Correlation-Id", "c2"}},
       "curl/8,extra",
       "https://a.test/,https://b.test/",
       "c1,c2"},
      {"an empty referer is absent",
       {{"Referer", ""}, {"User-Agent", ""}},
       "",
       std::nullopt,
       "2A:0"},
      {"a long agent is clamped",
       {{"User-Agent", long_agent}},
       long_agent.substr(0, 256),
       std::nullopt,
       "2A:0"},
  };
  for (const Case& c : cases) {
    Harness h;
    FakeHttpContext context = PlainRequest();
    // Clears PlainRequest's own agents and referer, so only the case's fields count.
    context.request.headers = {};
    for (const auto& [name, value] : c.headers)
      context.request.headers.Add(name, value);
    ASSERT_EQ(h.Run(context, [](http::HttpContext& ctx) { return Answer(ctx, 200, ""); }), nullptr);
    const auto entries = h.Entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    const models::AccessLogEntry& e = *entries[0];
    EXPECT_EQ(e.Request->UserAgent, c.user_agent) << c.name;
    EXPECT_EQ(e.Request->Referer, c.referer) << c.name;
    EXPECT_EQ(e.CorrelationId, c.correlation_id) << c.name;
  }
}

TEST(AccessLogMiddleware, CorrelationIdIsTheCurrentSpansTraceId) {
  platform::telemetry::ActivitySource source("test.access-log.requests");
  // Listens only to this test's source. It is started before the span so that StartActivity has a
  // listener, which the ASSERT below checks.
  platform::telemetry::ActivityListener listener(platform::telemetry::ActivityListenerCallbacks{
      .should_listen_to =
          [](const platform::telemetry::ActivitySource& s) {
            return s.Name() == "test.access-log.requests";
          },
      .sample = nullptr,
      .on_started = nullptr,
      .on_stopped = nullptr,
  });
  listener.Start();
  const platform::telemetry::ActivityHandle span = source.StartActivity("request");
  ASSERT_TRUE(span);
  FakeHttpContext context = PlainRequest();
  // With no header, the id is the span's trace id in hex, which is 32 characters long.
  EXPECT_EQ(AccessLogMiddleware::ResolveCorrelationId(context), span->TraceId().ToHexString());
  EXPECT_EQ(AccessLogMiddleware::ResolveCorrelationId(context).size(), 32u);
  // The header still comes first.
  context.request.headers.Add("X-Correlation-Id", "from-client");
  // A header added while the same span is current still takes priority.
  EXPECT_EQ(AccessLogMiddleware::ResolveCorrelationId(context), "from-client");
}

TEST(AccessLogMiddleware, ClampCountsUtf16CodeUnitsAndNeverCutsACharacter) {
  const std::string e_acute = "\xC3\xA9";        // U+00E9: 2 bytes, 1 unit
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: 4 bytes, 2 units
  std::string twos;
  for (int i = 0; i < 300; ++i)
    twos += e_acute;
  std::string emojis;
  for (int i = 0; i < 200; ++i)
    emojis += emoji;
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Lengths are counted in UTF-16 units. 200 emoji make 400 units, and the cut keeps 128 of them
  // (256 units, 512 bytes). 255 'x' plus an emoji would need 257 units, so the emoji is dropped
  // whole. Each 0xFF byte counts as one unit, so 300 become 256.
  const Case cases[] = {
      {"short", "abc", "abc"},
      {"exactly 256", std::string(256, 'x'), std::string(256, 'x')},
      {"257", std::string(257, 'x'), std::string(256, 'x')},
      {"2-byte characters count once", twos, twos.substr(0, 2 * 256)},
      {"surrogate pairs count twice", emojis, emojis.substr(0, 4 * 128)},
      {"a pair across the limit stays whole, outside", std::string(255, 'x') + emoji + "tail",
       std::string(255, 'x')},
      {"256 units in 512 bytes stay", e_acute + std::string(255, 'y') + "z",
       e_acute + std::string(255, 'y')},
      {"a malformed byte is one unit", std::string(300, '\xFF'), std::string(256, '\xFF')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccessLogMiddleware::Clamp(c.text), c.expected) << c.name;
  }
}

TEST(AccessLogMiddleware, ExtractProxyIdentifiersParsesStrictly) {
  FakeHttpContext none;
  // Without a proxy record, all four identifiers are absent.
  const ProxyIdentifiers empty = AccessLogMiddleware::ExtractProxyIdentifiers(none);
  EXPECT_FALSE(empty.site_id || empty.route_id || empty.cluster_id || empty.destination_id);

  struct Case {
    const char* name;
    std::string_view site;
    bool parsed;
  };
  // Only exactly 32 hex digits, in either case, parse. Hyphens, braces, 31 digits, a non-hex digit
  // and the empty string all leave the site id absent.
  const Case cases[] = {
      {"32 digits", "0123456789abcdef0123456789abcdef", true},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF", true},
      {"hyphens", "01234567-89ab-cdef-0123-456789abcdef", false},
      {"braces", "{0123456789abcdef0123456789abcde}", false},
      {"31 digits", "0123456789abcdef0123456789abcde", false},
      {"not hex", "0123456789abcdef0123456789abcdeg", false},
      {"empty", "", false},
  };
  // Twice each, and the table twice: a text seen just before gives what it gave then, and a
  // different one is parsed afresh.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      for (int repeat = 0; repeat < 2; ++repeat) {
        FakeHttpContext context;
        const std::vector<http::RouteMetadataEntry> metadata{{"RouteId", kRoute},
                                                             {"SiteId", c.site}};
        // An empty destination, so destination_id is expected absent in every case.
        Routed(context, metadata, /*destination=*/"");
        const ProxyIdentifiers ids = AccessLogMiddleware::ExtractProxyIdentifiers(context);
        EXPECT_EQ(ids.site_id.has_value(), c.parsed) << c.name;
        if (c.parsed) {
          // The parsed value must match the library's own 32-digit parse.
          EXPECT_EQ(ids.site_id, Guid::TryParseN(c.site)) << c.name;
        }
        EXPECT_TRUE(ids.route_id.has_value()) << c.name;
        EXPECT_TRUE(ids.cluster_id.has_value()) << c.name;
        EXPECT_FALSE(ids.destination_id.has_value()) << c.name;  // sent nowhere
      }
    }
  }
  FakeHttpContext without_metadata;
  // Empty metadata: site and route are absent because they come only from metadata, while the
  // destination still comes from the record.
  Routed(without_metadata, {});
  const ProxyIdentifiers ids = AccessLogMiddleware::ExtractProxyIdentifiers(without_metadata);
  EXPECT_FALSE(ids.site_id.has_value());
  EXPECT_FALSE(ids.route_id.has_value());
  EXPECT_TRUE(ids.destination_id.has_value());
}

// A hyphenated site id is rejected, so the metric's site tag is "" and status 503 counts under
// "5xx".
TEST(AccessLogMiddleware, ASiteIdWithHyphensGivesAnEmptySiteTag) {
  Harness h;
  FakeHttpContext context = PlainRequest();
  const std::vector<http::RouteMetadataEntry> metadata{
      {"SiteId", "01234567-89ab-cdef-0123-456789abcdef"}};
  Routed(context, metadata);
  ASSERT_EQ(h.Run(context, [](http::HttpContext& c) { return Answer(c, 503, ""); }), nullptr);
  EXPECT_EQ(h.Entries().at(0)->Proxy->SiteId, std::nullopt);
  EXPECT_EQ(h.Count("", "5xx"), 1);
}

TEST(AccessLogMiddleware, StatusClasses) {
  // Only 200 to 599 map to a class. Anything lower, including 1xx, zero and negative values, and
  // anything from 600 up, is "other".
  const std::pair<std::int32_t, std::string_view> cases[] = {
      {-1, "other"}, {0, "other"}, {199, "other"}, {200, "2xx"}, {299, "2xx"}, {300, "3xx"},
      {399, "3xx"},  {400, "4xx"}, {499, "4xx"},   {500, "5xx"}, {599, "5xx"}, {600, "other"},
  };
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(AccessLogMiddleware::StatusClassFor(status), expected) << status;
  }
}

}  // namespace
}  // namespace tallwick::worker::observability
