/*
 * Runs TracerProvider end to end against the recording exporter: spans from the provider's listed
 * sources are started through ActivitySource, stopped, flushed, and read back as SpanData from the
 * shared record. The tests pin down which spans are exported and with what scope, parentage, tags
 * and timing, that exported data outlives the provider and its sources, and what Shutdown does to
 * listening and to spans still open. ForceFlush or Shutdown is called before reading the record,
 * since export runs as a coroutine.
 */
#include "platform/telemetry/sdk/tracer_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/telemetry/activity_source.h"
#include "recording_exporter.h"

namespace tallwick::platform::telemetry::sdk {
namespace {

using namespace std::chrono_literals;
using testing::ExportRecord;
using testing::MakeExporter;
using Record = ExportRecord<SpanData>;

// Every provider here gets the same one-attribute resource; only the listened-to source names
// vary, and a source not listed gets no span from StartActivity.
TracerProviderOptions Options(std::vector<std::string> sources) {
  TracerProviderOptions options;
  options.resource = Resource{{{"service.name", std::string("trace-test")}}};
  options.source_names = std::move(sources);
  return options;
}

TEST(TracerProvider, ExportsFinishedSpansOfItsSourcesWithTheirScope) {
  ActivitySource source("test.sdk.trace", "2.1");
  ActivitySource other("test.sdk.other");
  auto record = std::make_shared<Record>();
  TracerProvider provider(Options({"test.sdk.trace"}), MakeExporter(record));

  // The traceparent's last field is 00, so the caller's flags say not sampled; the expectations
  // below show the span is recorded anyway and exported as kRecorded.
  const auto parent = ActivityContext::TryParse(
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", "vendor=1");
  ASSERT_TRUE(parent.has_value());
  const auto before = ToUnixNanos(std::chrono::system_clock::now());
  {
    ActivityHandle server = source.StartActivity("GET /items", ActivityKind::kServer, *parent);
    ASSERT_TRUE(server);
    // Every span is sampled, whatever the caller's flags said.
    EXPECT_TRUE(server->Recorded());
    EXPECT_TRUE(server->IsAllDataRequested());
    server->SetTag("http.request.method", "GET").SetTag("http.response.status_code", 503);
    server->SetStatus(ActivityStatusCode::kError, "upstream failed");
    // Started while server is the current activity, so it takes server's trace id and parent
    // without being given a context.
    ActivityHandle child = source.StartActivity("child");
    // This source is not in source_names, so nothing listens to it and StartActivity returns an
    // empty handle.
    ActivityHandle ignored = other.StartActivity("not ours");
    EXPECT_FALSE(ignored);
  }
  // Leaving the block destroys the handles in reverse order, stopping child before server; the
  // flush must succeed within the limit before the record is read.
  ASSERT_TRUE(provider.ForceFlush(10s));
  const auto after = ToUnixNanos(std::chrono::system_clock::now());

  const auto spans = record->All();
  ASSERT_EQ(spans.size(), 2u);
  // child comes first because it stopped first, so spans here reach the exporter in the order they
  // end, not the order they start.
  const SpanData& child = spans[0];
  const SpanData& server = spans[1];
  EXPECT_EQ(server.scope, (InstrumentationScope{"test.sdk.trace", "2.1"}));
  EXPECT_EQ(server.name, "GET /items");
  EXPECT_EQ(server.kind, ActivityKind::kServer);
  EXPECT_EQ(server.trace_id, parent->trace_id);
  EXPECT_EQ(server.parent_span_id, parent->span_id);
  EXPECT_EQ(server.trace_state, "vendor=1");
  EXPECT_EQ(server.trace_flags, ActivityTraceFlags::kRecorded);
  EXPECT_EQ(server.status, ActivityStatusCode::kError);
  EXPECT_EQ(server.status_message, "upstream failed");
  EXPECT_EQ(server.attributes, (Attributes{{"http.request.method", std::string("GET")},
                                           {"http.response.status_code", std::int64_t{503}}}));
  EXPECT_LE(before, server.start_time_unix_nano);
  EXPECT_LE(server.start_time_unix_nano, server.end_time_unix_nano);
  EXPECT_LE(server.end_time_unix_nano, after);

  EXPECT_EQ(child.name, "child");
  EXPECT_EQ(child.kind, ActivityKind::kInternal);
  EXPECT_EQ(child.trace_id, server.trace_id);
  EXPECT_EQ(child.parent_span_id, server.span_id);
  EXPECT_NE(child.span_id, server.span_id);
  // The exporter receives the provider's configured resource unchanged.
  EXPECT_EQ(record->resources[0].attributes, Options({}).resource.attributes);
}

TEST(TracerProvider, SpansNameTheirSourceWhenItCameAndOutliveTheProvider) {
  auto record = std::make_shared<Record>();
  {
    // Sources created before and after the provider are both picked up, as long as their name is
    // listed.
    ActivitySource before("test.sdk.scope.before", "1.0");
    TracerProvider provider(Options({"test.sdk.scope.before", "test.sdk.scope.after",
                                     "test.sdk.scope.replaced", "test.sdk.scope.replacing"}),
                            MakeExporter(record));
    ActivitySource after("test.sdk.scope.after", "2.0");
    before.StartActivity("a").Stop();
    after.StartActivity("b").Stop();
    {
      // Destroyed right after its span ends, so the exported scope must already be a copy rather
      // than a view into the source.
      const ActivitySource replaced("test.sdk.scope.replaced");
      replaced.StartActivity("c").Stop();
    }
    // Made where the last one was, as often as not.
    const ActivitySource replacing("test.sdk.scope.replacing", "4.0");
    // replacing may sit at replaced's address, so its span getting version 4.0 shows the scope is
    // not looked up by address.
    replacing.StartActivity("d").Stop();
    ASSERT_TRUE(provider.ForceFlush(10s));
  }
  // The exporter's copies own their texts: the provider and the sources are gone.
  const auto spans = record->All();
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].scope, (InstrumentationScope{"test.sdk.scope.before", "1.0"}));
  EXPECT_EQ(spans[1].scope, (InstrumentationScope{"test.sdk.scope.after", "2.0"}));
  // A source created without a version is exported with an empty version string.
  EXPECT_EQ(spans[2].scope, (InstrumentationScope{"test.sdk.scope.replaced", ""}));
  EXPECT_EQ(spans[3].scope, (InstrumentationScope{"test.sdk.scope.replacing", "4.0"}));
}

TEST(TracerProvider, AfterShutdownTheListenerIsGone) {
  ActivitySource source("test.sdk.shutdown");
  auto record = std::make_shared<Record>();
  TracerProvider provider(Options({"test.sdk.shutdown"}), MakeExporter(record));
  { ActivityHandle span = source.StartActivity("before"); }

  // The first Shutdown exports the span that already ended and returns true; afterwards the
  // listener is gone, new spans come back empty, and a second Shutdown returns false.
  EXPECT_TRUE(provider.Shutdown(10s));
  EXPECT_FALSE(source.HasListeners());
  EXPECT_FALSE(source.StartActivity("after"));
  EXPECT_FALSE(provider.Shutdown(1s));

  // The record's fields are read directly here, so they are read under the mutex that guards them.
  std::lock_guard lock(record->mutex);
  ASSERT_EQ(record->batches.size(), 1u);
  EXPECT_EQ(record->batches[0][0].name, "before");
  // The exporter's Shutdown runs after its last export.
  EXPECT_EQ(record->events.back(), "shutdown");
}

TEST(TracerProvider, ASpanStillRunningAtShutdownIsNeverExported) {
  ActivitySource source("test.sdk.running");
  auto record = std::make_shared<Record>();
  TracerProvider provider(Options({"test.sdk.running"}), MakeExporter(record));
  ActivityHandle running = source.StartActivity("running");
  ASSERT_TRUE(running);

  EXPECT_TRUE(provider.Shutdown(10s));
  // Stopping after Shutdown finds no listener, and started stays zero, so the exporter is never
  // called for this span.
  running.Stop();
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->started, 0);
}

TEST(TracerProvider, AnotherListenerOfTheSourceSeesTheWholeSpanWhicheverListensFirst) {
  // Runs once with the provider listening before the other listener and once after, since either
  // order must give both the whole span.
  for (const bool provider_first : {true, false}) {
    SCOPED_TRACE(provider_first ? "provider first" : "provider last");
    ActivitySource source("test.sdk.shared");
    auto record = std::make_shared<Record>();
    std::vector<StoredTag> seen_tags;
    std::string seen_name;
    std::optional<TracerProvider> provider;
    if (provider_first) provider.emplace(Options({"test.sdk.shared"}), MakeExporter(record));
    // A second listener on the same source that copies the span's tags and name when it stops.
    ActivityListener other({
        .should_listen_to = [](const ActivitySource& s) { return s.Name() == "test.sdk.shared"; },
        .sample = {},
        .on_started = {},
        .on_stopped =
            [&](Activity& activity) {
              seen_tags = activity.Tags();
              seen_name = activity.OperationName();
            },
    });
    other.Start();
    if (!provider_first) provider.emplace(Options({"test.sdk.shared"}), MakeExporter(record));
    {
      ActivityHandle span = source.StartActivity("GET /items/{id}", ActivityKind::kServer);
      span->SetTag("http.response.status_code", 200).SetTag("url.path", "/items/a-long-item-name");
      // Renamed just before it ends, so the exported name shows the provider reads the span at
      // stop, not at start.
      span->SetOperationName("GET /items/{id} renamed at the end");
    }
    ASSERT_TRUE(provider->ForceFlush(10s));
    // Disposed after the flush so its callback, which writes to locals by reference, runs no more.
    other.Dispose();

    const Attributes expected{{"http.response.status_code", std::int64_t{200}},
                              {"url.path", std::string("/items/a-long-item-name")}};
    const auto spans = record->All();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "GET /items/{id} renamed at the end");
    EXPECT_EQ(spans[0].attributes, expected);
    EXPECT_EQ(seen_name, "GET /items/{id} renamed at the end");
    EXPECT_EQ(seen_tags, expected);
  }
}

}  // namespace
}  // namespace tallwick::platform::telemetry::sdk
