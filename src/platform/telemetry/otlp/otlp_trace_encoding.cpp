// ExportTraceServiceRequest written field by field (ProtobufWriter) from the batch itself: a
// batch of spans is the bulk of what the worker exports, so no message objects are built for it.
// Field numbers are those of opentelemetry/proto/trace/v1/trace.proto and common.proto.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/telemetry/otlp/otlp_encoding.h"
#include "platform/telemetry/otlp/protobuf_writer.h"

namespace tallwick::platform::telemetry::otlp {

namespace {

namespace field {
// ExportTraceServiceRequest
constexpr std::uint32_t kResourceSpans = 1;
// ResourceSpans
constexpr std::uint32_t kResource = 1;
constexpr std::uint32_t kScopeSpans = 2;
// Resource
constexpr std::uint32_t kResourceAttributes = 1;
// ScopeSpans
constexpr std::uint32_t kScope = 1;
constexpr std::uint32_t kSpans = 2;
// InstrumentationScope
constexpr std::uint32_t kScopeName = 1;
constexpr std::uint32_t kScopeVersion = 2;
// Span
constexpr std::uint32_t kTraceId = 1;
constexpr std::uint32_t kSpanId = 2;
constexpr std::uint32_t kTraceState = 3;
constexpr std::uint32_t kParentSpanId = 4;
constexpr std::uint32_t kName = 5;
constexpr std::uint32_t kKind = 6;
constexpr std::uint32_t kStartTime = 7;
constexpr std::uint32_t kEndTime = 8;
constexpr std::uint32_t kSpanAttributes = 9;
constexpr std::uint32_t kStatus = 15;
constexpr std::uint32_t kFlags = 16;
// Status
constexpr std::uint32_t kStatusMessage = 2;
constexpr std::uint32_t kStatusCode = 3;
// KeyValue
constexpr std::uint32_t kKey = 1;
constexpr std::uint32_t kValue = 2;
// AnyValue (a oneof: the member set is written even when it holds a zero value)
constexpr std::uint32_t kStringValue = 1;
constexpr std::uint32_t kBoolValue = 2;
constexpr std::uint32_t kIntValue = 3;
constexpr std::uint32_t kDoubleValue = 4;
}  // namespace field

// Span.SpanKind: SPAN_KIND_INTERNAL (1) to SPAN_KIND_CONSUMER (5), in ActivityKind's order.
std::uint64_t KindNumber(ActivityKind kind) noexcept {
  return static_cast<std::uint64_t>(kind) + 1;
}

// Status.StatusCode: UNSET 0, OK 1, ERROR 2, in ActivityStatusCode's order.
std::uint64_t StatusNumber(ActivityStatusCode status) noexcept {
  return static_cast<std::uint64_t>(status);
}

// The AnyValue of an attribute, sized before it is written.
class AnyValueField {
 public:
  AnyValueField(const StoredTagValue& value, std::string& storage) : value_(value) {
    switch (value.index()) {
      case 0:
        text_ = ProtobufWriter::ValidUtf8(*std::get_if<0>(&value), storage);
        size_ = ProtobufWriter::LengthDelimitedFieldSize(field::kStringValue, text_.size());
        break;
      case 1:
        size_ = ProtobufWriter::VarintFieldSize(
            field::kIntValue, static_cast<std::uint64_t>(*std::get_if<1>(&value)));
        break;
      case 2:
        size_ = ProtobufWriter::Fixed64FieldSize(field::kDoubleValue);
        break;
      default:
        size_ = ProtobufWriter::VarintFieldSize(field::kBoolValue, 1);
        break;
    }
  }

  std::size_t Size() const noexcept { return size_; }

  void Write(ProtobufWriter::Fields& fields) const {
    switch (value_.index()) {
      case 0:
        fields.LengthDelimited(field::kStringValue, text_);
        break;
      case 1:
        fields.Varint(field::kIntValue, static_cast<std::uint64_t>(*std::get_if<1>(&value_)));
        break;
      case 2:
        fields.Fixed64(field::kDoubleValue, std::bit_cast<std::uint64_t>(*std::get_if<2>(&value_)));
        break;
      default:
        fields.Varint(field::kBoolValue, *std::get_if<3>(&value_) ? 1 : 0);
        break;
    }
  }

 private:
  const StoredTagValue& value_;
  std::string_view text_;
  std::size_t size_ = 0;
};

// Each KeyValue is sized first and written with its exact lengths: nothing is reserved or moved.
// A TagName's key was checked when it was compiled; other text is checked here.
void WriteAttributes(ProtobufWriter& writer, std::uint32_t attributes_field,
                     const Attributes& attributes) {
  std::string key_storage;
  std::string value_storage;
  for (const StoredTag& tag : attributes) {
    const std::string_view key =
        tag.key.IsStatic() ? tag.key.View() : ProtobufWriter::ValidUtf8(tag.key, key_storage);
    const AnyValueField value(tag.value, value_storage);
    const std::size_t key_size =
        key.empty() ? 0 : ProtobufWriter::LengthDelimitedFieldSize(field::kKey, key.size());
    const std::size_t size =
        key_size + ProtobufWriter::LengthDelimitedFieldSize(field::kValue, value.Size());
    ProtobufWriter::Fields fields = writer.Open(ProtobufWriter::kMaxFieldHead + size);
    fields.Message(attributes_field, size);
    if (!key.empty()) fields.LengthDelimited(field::kKey, key);
    fields.Message(field::kValue, value.Size());
    value.Write(fields);
    writer.Close(fields);
  }
}

template <std::size_t N>
void WriteId(ProtobufWriter& writer, std::uint32_t id_field,
             const std::array<std::uint8_t, N>& bytes) {
  writer.Bytes(id_field, bytes);
}

void WriteSpan(ProtobufWriter& writer, const SpanData& span) {
  const auto message = writer.BeginMessage(field::kSpans, 2);
  WriteId(writer, field::kTraceId, span.trace_id.Bytes());
  WriteId(writer, field::kSpanId, span.span_id.Bytes());
  if (!span.trace_state.empty()) writer.String(field::kTraceState, span.trace_state);
  if (!span.parent_span_id.IsEmpty())
    WriteId(writer, field::kParentSpanId, span.parent_span_id.Bytes());
  if (!span.name.empty()) writer.String(field::kName, span.name);
  writer.Varint(field::kKind, KindNumber(span.kind));
  if (span.start_time_unix_nano != 0) writer.Fixed64(field::kStartTime, span.start_time_unix_nano);
  if (span.end_time_unix_nano != 0) writer.Fixed64(field::kEndTime, span.end_time_unix_nano);
  WriteAttributes(writer, field::kSpanAttributes, span.attributes);
  const auto status = writer.BeginMessage(field::kStatus, 1);
  if (span.status == ActivityStatusCode::kError && !span.status_message.empty())
    writer.String(field::kStatusMessage, span.status_message);
  if (span.status != ActivityStatusCode::kUnset)
    writer.Varint(field::kStatusCode, StatusNumber(span.status));
  writer.EndMessage(status);
  if (const auto flags = static_cast<std::uint32_t>(span.trace_flags); flags != 0)
    writer.Fixed32(field::kFlags, flags);
  writer.EndMessage(message);
}

void WriteScope(ProtobufWriter& writer, const InstrumentationScope& scope) {
  const auto message = writer.BeginMessage(field::kScope, 1);
  if (!scope.name.empty()) writer.String(field::kScopeName, scope.name);
  if (!scope.version.empty()) writer.String(field::kScopeVersion, scope.version);
  writer.EndMessage(message);
}

// The distinct scopes of a batch in order of first appearance, and each span's group. A batch
// holds few scopes, so a linear search beats hashing.
struct ScopeGrouping {
  std::vector<const InstrumentationScope*> scopes;
  std::vector<std::uint32_t> group_of;

  explicit ScopeGrouping(std::span<const SpanData> spans) {
    group_of.reserve(spans.size());
    for (const SpanData& span : spans) {
      std::uint32_t group = 0;
      while (group < scopes.size() && !(*scopes[group] == span.scope))
        ++group;
      if (group == scopes.size()) scopes.push_back(&span.scope);
      group_of.push_back(group);
    }
  }
};

}  // namespace

void EncodeExportRequest(const Resource& resource, std::span<const SpanData> spans,
                         std::string& out) {
  // The writer writes into the string's whole size: the buffer's capacity, or about what spans
  // of the HTTP conventions take, so that most batches are written without growing. What an
  // earlier body left there is overwritten, not cleared first.
  out.resize(std::max(out.capacity(), 256 + spans.size() * 400));
  ProtobufWriter writer(out);
  const ScopeGrouping grouping(spans);
  const auto resource_spans = writer.BeginMessage(field::kResourceSpans, 3);
  const auto resource_message = writer.BeginMessage(field::kResource, 2);
  WriteAttributes(writer, field::kResourceAttributes, resource.attributes);
  writer.EndMessage(resource_message);
  for (std::uint32_t group = 0; group < grouping.scopes.size(); ++group) {
    const auto scope_spans = writer.BeginMessage(field::kScopeSpans, 3);
    WriteScope(writer, *grouping.scopes[group]);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (grouping.group_of[i] == group) WriteSpan(writer, spans[i]);
    }
    writer.EndMessage(scope_spans);
  }
  writer.EndMessage(resource_spans);
}

std::string EncodeExportRequest(const Resource& resource, std::span<const SpanData> spans) {
  std::string out;
  EncodeExportRequest(resource, spans, out);
  return out;
}

}  // namespace tallwick::platform::telemetry::otlp
