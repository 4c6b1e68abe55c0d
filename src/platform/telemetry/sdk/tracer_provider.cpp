/*
 * Connects an ActivityListener to a BatchExportProcessor of spans. should_listen_to selects
 * sources by exact name and keeps their scopes in SourceScopes; on_stopped turns each recorded
 * activity into SpanData and queues it. Shutdown and the destructor both stop the listener under a
 * mutex before anything else.
 */
#include "platform/telemetry/sdk/tracer_provider.h"

#include <algorithm>

#include "platform/telemetry/activity_source.h"

namespace tallwick::platform::telemetry::sdk {

namespace {

// The span with what the activity recorded, copied or taken.
SpanData SpanDataOf(const Activity& activity, ActivityRecording recording,
                    InstrumentationScope scope) {
  const ActivityContext& context = activity.Context();
  // The operation name, tags and status text move out of `recording`; everything else is copied
  // from the activity.
  return SpanData{
      .scope = std::move(scope),
      .trace_id = context.trace_id,
      .span_id = context.span_id,
      .parent_span_id = activity.ParentSpanId(),
      .trace_state = context.trace_state,
      .trace_flags = context.trace_flags,
      .name = std::move(recording.operation_name),
      .kind = activity.Kind(),
      .start_time_unix_nano = ToUnixNanos(activity.StartTime()),
      .end_time_unix_nano = ToUnixNanos(activity.EndTime()),
      .attributes = std::move(recording.tags),
      .status = activity.Status(),
      .status_message = std::move(recording.status_description),
  };
}

// Copies leave the activity's recording intact for any other reader of it.
ActivityRecording CopiedRecording(const Activity& activity) {
  return {activity.OperationName(), activity.Tags(), activity.StatusDescription()};
}

}  // namespace

SpanData ToSpanData(const Activity& activity) {
  const ActivitySource& source = activity.Source();
  // Owned copies of the scope, so the result does not depend on any provider's SourceScopes.
  return SpanDataOf(activity, CopiedRecording(activity), {source.Name(), source.Version()});
}

TracerProvider::TracerProvider(TracerProviderOptions options,
                               std::unique_ptr<SpanExporter> exporter)
    : source_names_(std::move(options.source_names)),
      processor_(std::move(exporter), std::move(options.resource), options.batch, "otel-spans"),
      listener_(ActivityListenerCallbacks{
          .should_listen_to =
              [this](const ActivitySource& source) {
                // Exact, case-sensitive comparison, scanned linearly over the configured names.
                const bool listened = std::find(source_names_.begin(), source_names_.end(),
                                                source.Name()) != source_names_.end();
                // Only listened sources use SourceScopes' limited slots.
                if (listened) scopes_.Add(source);
                return listened;
              },
          // Every span is kept and recorded: no sampler to ask per span.
          .sample = nullptr,
          .on_started = nullptr,
          .on_stopped =
              [this](Activity& activity) {
                // Unrecorded activities produce no span.
                if (!activity.Recorded()) return;
                // Usually the only listener: the span's text moves to the queue uncopied.
                processor_.OnEnd(SpanDataOf(activity,
                                            activity.MayTakeRecording() ? activity.TakeRecording()
                                                                        : CopiedRecording(activity),
                                            scopes_.Of(activity.Source())));
              },
      }) {
  // Started in the body, after every member exists, because the callbacks use scopes_ and
  // processor_ through `this`.
  listener_.Start();
}

TracerProvider::~TracerProvider() {
  StopListening();
}

bool TracerProvider::ForceFlush(std::chrono::milliseconds timeout) {
  return processor_.ForceFlush(timeout);
}

bool TracerProvider::Shutdown(std::chrono::milliseconds timeout) {
  // Stopping first means no on_stopped call can queue a span into a processor that is shutting
  // down.
  StopListening();
  return processor_.Shutdown(timeout);
}

void TracerProvider::StopListening() {
  // Serializes Dispose between Shutdown on any thread and the destructor.
  std::lock_guard lock(listener_mutex_);
  listener_.Dispose();
}

}  // namespace tallwick::platform::telemetry::sdk
