#include <google/protobuf/arena.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "platform/telemetry/otlp/otlp_encoding.h"
#include "platform/telemetry/otlp/otlp_proto_common.h"

namespace tallwick::platform::telemetry::otlp {

namespace {

namespace pb_trace = ::opentelemetry::proto::trace::v1;
namespace pb_collector = ::opentelemetry::proto::collector::trace::v1;

pb_trace::Span::SpanKind KindOf(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::kInternal:
      return pb_trace::Span::SPAN_KIND_INTERNAL;
    case ActivityKind::kServer:
      return pb_trace::Span::SPAN_KIND_SERVER;
    case ActivityKind::kClient:
      return pb_trace::Span::SPAN_KIND_CLIENT;
    case ActivityKind::kProducer:
      return pb_trace::Span::SPAN_KIND_PRODUCER;
    case ActivityKind::kConsumer:
      return pb_trace::Span::SPAN_KIND_CONSUMER;
  }
  return pb_trace::Span::SPAN_KIND_UNSPECIFIED;
}

pb_trace::Status::StatusCode StatusOf(ActivityStatusCode status) {
  switch (status) {
    case ActivityStatusCode::kUnset:
      return pb_trace::Status::STATUS_CODE_UNSET;
    case ActivityStatusCode::kOk:
      return pb_trace::Status::STATUS_CODE_OK;
    case ActivityStatusCode::kError:
      return pb_trace::Status::STATUS_CODE_ERROR;
  }
  return pb_trace::Status::STATUS_CODE_UNSET;
}

void SetSpan(const SpanData& data, pb_trace::Span& span) {
  span.set_trace_id(detail::IdBytes(data.trace_id.Bytes()));
  span.set_span_id(detail::IdBytes(data.span_id.Bytes()));
  if (!data.trace_state.empty()) span.set_trace_state(data.trace_state);
  if (!data.parent_span_id.IsEmpty())
    span.set_parent_span_id(detail::IdBytes(data.parent_span_id.Bytes()));
  span.set_flags(static_cast<std::uint8_t>(data.trace_flags));
  span.set_name(data.name);
  span.set_kind(KindOf(data.kind));
  span.set_start_time_unix_nano(data.start_time_unix_nano);
  span.set_end_time_unix_nano(data.end_time_unix_nano);
  detail::AddAttributes(data.attributes, *span.mutable_attributes());
  pb_trace::Status& status = *span.mutable_status();
  status.set_code(StatusOf(data.status));
  if (data.status == ActivityStatusCode::kError && !data.status_message.empty())
    status.set_message(data.status_message);
}

}  // namespace

std::string EncodeExportRequest(const Resource& resource, std::span<const SpanData> spans) {
  google::protobuf::Arena arena(detail::RequestArenaOptions());
  auto* request =
      google::protobuf::Arena::CreateMessage<pb_collector::ExportTraceServiceRequest>(&arena);
  pb_trace::ResourceSpans& resource_spans = *request->add_resource_spans();
  detail::SetResource(resource, *resource_spans.mutable_resource());
  detail::ScopeGroups<pb_trace::ScopeSpans> scopes;
  for (const SpanData& data : spans) {
    pb_trace::ScopeSpans& scope =
        scopes.For(data.scope, [&] { return resource_spans.add_scope_spans(); });
    SetSpan(data, *scope.add_spans());
  }
  return request->SerializeAsString();
}

}  // namespace tallwick::platform::telemetry::otlp
