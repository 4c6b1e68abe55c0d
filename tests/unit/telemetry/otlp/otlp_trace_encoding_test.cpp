/*
 * Encodes spans with EncodeExportRequest and decodes them through OtlpDecoder. Each test then
 * compares all or part of the decoded JSON with what is expected. The tests cover every span
 * field, the mapping of kinds and statuses, grouping by scope, each kind of attribute value
 * including bad and long text, and empty or very large batches. OtlpTraceEncodingTest inherits the
 * skip from OtlpDecodingTest, so every test here is skipped when the decoder cannot run.
 */
#include <string>
#include <vector>

#include "platform/telemetry/otlp/otlp_encoding.h"
#include "unit/telemetry/otlp/otlp_test_support.h"

namespace tallwick::platform::telemetry::otlp::testing {
namespace {

using boost::json::array;
using boost::json::object;

class OtlpTraceEncodingTest : public OtlpDecodingTest {
 protected:
  // Returns the decoded ExportTraceServiceRequest as a JSON object, so tests can look up fields
  // with at() and compare subtrees.
  static object Decode(const Resource& resource, const std::vector<SpanData>& spans) {
    return OtlpDecoder::Decode(OtlpSignal::kTraces, EncodeExportRequest(resource, spans));
  }
};

// Sets every span field to a value that is not zero, so each field must appear in the output.
// Resource attributes keep the order given.
TEST_F(OtlpTraceEncodingTest, EverySpanFieldReadsBackThroughTheUpstreamDefinitions) {
  const Resource resource{
      {Text("service.name", "tallwick-worker"), Text("service.instance.id", "edge-1")}};
  SpanData span;
  span.scope = {"Tallwick.Worker", "1.2.3.4"};
  span.trace_id = TraceId("0af7651916cd43dd8448eb211c80319c");
  span.span_id = SpanId("b7ad6b7169203331");
  // A parent id makes the span a child, so "parent_span_id" appears. Root spans in the next test
  // leave it out.
  span.parent_span_id = SpanId("00f067aa0ba902b7");
  // The trace state goes out as it stands.
  span.trace_state = "congo=t61rcWkgMzE";
  span.trace_flags = ActivityTraceFlags::kRecorded;
  span.name = "GET /orders/{id}";
  span.kind = ActivityKind::kServer;
  // Beyond 2^53: a decoder that went through doubles would lose the last digits.
  span.start_time_unix_nano = 1765929600123456789;
  span.end_time_unix_nano = 1765929600125956789;
  // Each StoredTag alternative maps to its own value kind: text to string_value, integer to
  // int_value, double to double_value and bool to bool_value. A negative integer past 2^53 checks
  // that the sign and every digit survive.
  span.attributes = {Text("http.request.method", "GET"), Integer("http.response.status_code", 502),
                     Integer("big", -9007199254740993), StoredTag{"ratio", 0.25},
                     StoredTag{"error", true}};
  // An error status keeps its message, so the status object holds both code and message.
  span.status = ActivityStatusCode::kError;
  span.status_message = "upstream refused";

  EXPECT_EQ(Decode(resource, {span}), Json(R"({"resource_spans": [{
    "resource": {"attributes": [
      {"key": "service.name", "value": {"string_value": "tallwick-worker"}},
      {"key": "service.instance.id", "value": {"string_value": "edge-1"}}]},
    "scope_spans": [{
      "scope": {"name": "Tallwick.Worker", "version": "1.2.3.4"},
      "spans": [{
        "trace_id": "0af7651916cd43dd8448eb211c80319c",
        "span_id": "b7ad6b7169203331",
        "trace_state": "congo=t61rcWkgMzE",
        "parent_span_id": "00f067aa0ba902b7",
        "flags": 1,
        "name": "GET /orders/{id}",
        "kind": "SPAN_KIND_SERVER",
        "start_time_unix_nano": "1765929600123456789",
        "end_time_unix_nano": "1765929600125956789",
        "attributes": [
          {"key": "http.request.method", "value": {"string_value": "GET"}},
          {"key": "http.response.status_code", "value": {"int_value": "502"}},
          {"key": "big", "value": {"int_value": "-9007199254740993"}},
          {"key": "ratio", "value": {"double_value": 0.25}},
          {"key": "error", "value": {"bool_value": true}}],
        "status": {"code": "STATUS_CODE_ERROR", "message": "upstream refused"}}]}]}]})"));
}

// Every span gets the same ids, so only kind and status change from one case to the next.
TEST_F(OtlpTraceEncodingTest, KindsAndStatusesMapToTheProtocolsValues) {
  struct Case {
    ActivityKind kind;
    ActivityStatusCode status;
    const char* expected_kind;
    const char* expected_status;  // the decoded Status message
  };
  // An unset status encodes as the empty object, because a zero code is left out. An Ok status
  // keeps its code but not the message.
  const std::vector<Case> cases = {
      {ActivityKind::kInternal, ActivityStatusCode::kUnset, "SPAN_KIND_INTERNAL", R"({})"},
      {ActivityKind::kServer, ActivityStatusCode::kOk, "SPAN_KIND_SERVER",
       R"({"code": "STATUS_CODE_OK"})"},
      {ActivityKind::kClient, ActivityStatusCode::kError, "SPAN_KIND_CLIENT",
       R"({"code": "STATUS_CODE_ERROR", "message": "why"})"},
      {ActivityKind::kProducer, ActivityStatusCode::kUnset, "SPAN_KIND_PRODUCER", R"({})"},
      {ActivityKind::kConsumer, ActivityStatusCode::kUnset, "SPAN_KIND_CONSUMER", R"({})"},
  };
  std::vector<SpanData> spans;
  for (const Case& c : cases) {
    SpanData span;
    span.trace_id = TraceId("4bf92f3577b34da6a3ce929d0e0e4736");
    span.span_id = SpanId("00f067aa0ba902b7");
    span.name = c.expected_kind;
    span.kind = c.kind;
    span.status = c.status;
    // Kept only with an error status.
    span.status_message = "why";
    spans.push_back(span);
  }

  // The resource is empty and no span sets a scope, so all five spans end up in the first and only
  // scope group, in case order.
  const object decoded = Decode({}, spans);
  const array& out =
      decoded.at("resource_spans").at(0).at("scope_spans").at(0).at("spans").as_array();
  // ASSERT stops the test here, before the loop indexes past the end of the decoded array.
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expected_kind);
    EXPECT_EQ(out[i].at("kind"), cases[i].expected_kind);
    EXPECT_EQ(out[i].at("status"), Json(cases[i].expected_status));
    // A root span carries no parent id, and unsampled flags are zero (left out on the wire).
    EXPECT_FALSE(out[i].as_object().contains("parent_span_id"));
    EXPECT_FALSE(out[i].as_object().contains("flags"));
  }
}

// A scope is keyed by name and version together. Groups follow the order of first appearance, and
// spans keep their batch order inside a group.
TEST_F(OtlpTraceEncodingTest, SpansAreGroupedByScopeInOrderOfFirstAppearance) {
  const std::vector<std::pair<InstrumentationScope, const char*>> batch = {
      {{"Tallwick.Worker", ""}, "a1"},
      {{"Proxy", "2.0"}, "b1"},
      {{"Tallwick.Worker", ""}, "a2"},
      // Another version is another scope.
      {{"Proxy", "3.0"}, "c1"},
      {{"Proxy", "2.0"}, "b2"},
  };
  std::vector<SpanData> spans;
  for (const auto& [scope, name] : batch) {
    SpanData span;
    span.scope = scope;
    span.trace_id = TraceId("4bf92f3577b34da6a3ce929d0e0e4736");
    span.span_id = SpanId("00f067aa0ba902b7");
    span.name = name;
    spans.push_back(span);
  }

  const object decoded = Decode({}, spans);
  const array& resources = decoded.at("resource_spans").as_array();
  ASSERT_EQ(resources.size(), 1u);
  const array& groups = resources[0].at("scope_spans").as_array();
  // Five spans over three distinct scopes give three groups: Tallwick.Worker, Proxy 2.0 and Proxy
  // 3.0.
  ASSERT_EQ(groups.size(), 3u);
  const auto names = [&](std::size_t group) {
    std::vector<std::string> out;
    for (const auto& span : groups[group].at("spans").as_array())
      out.emplace_back(span.at("name").as_string());
    return out;
  };
  // The empty version is left out, so the scope object holds only its name.
  EXPECT_EQ(groups[0].at("scope"), Json(R"({"name": "Tallwick.Worker"})"));
  EXPECT_EQ(names(0), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(groups[1].at("scope"), Json(R"({"name": "Proxy", "version": "2.0"})"));
  EXPECT_EQ(names(1), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(groups[2].at("scope"), Json(R"({"name": "Proxy", "version": "3.0"})"));
  EXPECT_EQ(names(2), (std::vector<std::string>{"c1"}));
}

// Each case puts its single tag on both the resource and the span. The check then shows that both
// attribute lists produce the same KeyValue.
TEST_F(OtlpTraceEncodingTest, AttributeValuesOfEveryKindAndLengthReadBack) {
  struct Case {
    const char* what;
    StoredTag tag;
    std::string expected;  // the decoded KeyValue
  };
  // Three hundred bytes need a length prefix of more than one byte.
  const std::string long_text(300, 'x');
  const std::vector<Case> cases = {
      // A set oneof member is on the wire even when it holds the zero value.
      {"empty text", Text("text", ""), R"({"key": "text", "value": {"string_value": ""}})"},
      {"zero", Integer("n", 0), R"({"key": "n", "value": {"int_value": "0"}})"},
      {"false", StoredTag{"flag", false}, R"({"key": "flag", "value": {"bool_value": false}})"},
      {"negative", Integer("n", -1), R"({"key": "n", "value": {"int_value": "-1"}})"},
      {"smallest", Integer("n", INT64_MIN),
       R"({"key": "n", "value": {"int_value": "-9223372036854775808"}})"},
      {"double", StoredTag{"d", -2.5e-300},
       R"({"key": "d", "value": {"double_value": -2.5e-300}})"},
      {"zero double", StoredTag{"d", 0.0}, R"({"key": "d", "value": {"double_value": 0}})"},
      // A compile-time key goes out as it stands: its text was checked when it was compiled.
      {"compile-time key",
       StoredTag{TagName("pr\xC3\xBC"
                         "fung.id"),
                 std::string("v")},
       R"({"key": "prüfung.id", "value": {"string_value": "v"}})"},
      // An empty key is left out like any empty string.
      {"empty key", Text("", "v"), R"({"value": {"string_value": "v"}})"},
      {"UTF-8", Text("ü", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"),
       R"({"key": "ü", "value": {"string_value": "héllo ✓ 😀"}})"},
      // Bytes that are not UTF-8 (a client's User-Agent may hold any) each become U+FFFD.
      {"invalid UTF-8",
       Text("k",
            "a\xFF"
            "b\xC3"),
       R"({"key": "k", "value": {"string_value": "a\uFFFDb\uFFFD"}})"},
      {"overlong and surrogate", Text("k", "\xC0\xAF\xED\xA0\x80"),
       R"({"key": "k", "value": {"string_value": "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}})"},
      // Longer than a one-byte length: the message grows around its length.
      {"long", Text("k", long_text),
       R"({"key": "k", "value": {"string_value": ")" + long_text + R"("}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpanData span;
    span.trace_id = TraceId("4bf92f3577b34da6a3ce929d0e0e4736");
    span.span_id = SpanId("00f067aa0ba902b7");
    span.attributes = {c.tag};
    // The braces build a Resource whose only attribute is the case's tag.
    const object decoded = Decode({{c.tag}}, {span});
    const object& resource_spans = decoded.at("resource_spans").at(0).as_object();
    EXPECT_EQ(resource_spans.at("resource").at("attributes").at(0), Json(c.expected));
    EXPECT_EQ(resource_spans.at("scope_spans").at(0).at("spans").at(0).at("attributes").at(0),
              Json(c.expected));
  }
}

// An empty Resource and an empty span list still give one resource_spans entry, holding only an
// empty resource.
TEST_F(OtlpTraceEncodingTest, EmptyFieldsAreLeftOutAndBigBatchesKeepEverySpan) {
  // An empty batch still names its resource.
  EXPECT_EQ(Decode({}, {}), Json(R"({"resource_spans": [{"resource": {}}]})"));

  SpanData bare;
  // A default span yields only its ids, kind SPAN_KIND_INTERNAL (which is not the protocol's zero
  // value, so it is written) and an empty status. Names, times, flags and attributes are all left
  // out.
  EXPECT_EQ(Decode({}, {bare}), Json(R"({"resource_spans": [{"resource": {}, "scope_spans": [{
    "scope": {},
    "spans": [{"trace_id": "00000000000000000000000000000000", "span_id": "0000000000000000",
               "kind": "SPAN_KIND_INTERNAL", "status": {}}]}]}]})"));

  // Three thousand spans: a scope entry past the length its writer expected, and spans of
  // several kilobytes.
  std::vector<SpanData> spans(3000);
  // Every third span, 0, 3, … 2997, goes to scope "a": 1000 spans. The other 2000 go to "b". Only
  // spans 0, 1000 and 2000 get a 20000-byte attribute; span 0 lands in "a", and 1000 and 2000 land
  // in "b".
  for (std::size_t i = 0; i < spans.size(); ++i) {
    spans[i].scope = {i % 3 == 0 ? "a" : "b", ""};
    spans[i].span_id = SpanId("00f067aa0ba902b7");
    spans[i].name = "span " + std::to_string(i);
    if (i % 1000 == 0) spans[i].attributes = {Text("big", std::string(20000, 'y'))};
  }
  const object decoded = Decode({}, spans);
  const array& groups = decoded.at("resource_spans").at(0).at("scope_spans").as_array();
  ASSERT_EQ(groups.size(), 2u);
  const array& first = groups[0].at("spans").as_array();
  const array& second = groups[1].at("spans").as_array();
  ASSERT_EQ(first.size(), 1000u);
  ASSERT_EQ(second.size(), 2000u);
  // The last span in each group is the last index with that scope: 2997 for "a" and 2999 for "b".
  // This shows that no span was dropped or reordered.
  EXPECT_EQ(first[999].at("name"), "span 2997");
  EXPECT_EQ(second[1999].at("name"), "span 2999");
  // Span 0 is the first span in group "a", and its 20000-byte value must come back at full length.
  EXPECT_EQ(first[0].at("attributes").at(0).at("value").at("string_value").as_string().size(),
            20000u);
}

}  // namespace
}  // namespace tallwick::platform::telemetry::otlp::testing
