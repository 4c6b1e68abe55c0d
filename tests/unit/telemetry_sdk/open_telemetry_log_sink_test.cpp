/*
 * Tests OpenTelemetryLogSink, which turns messages logged through a LoggerFactory into
 * LogRecordData and passes them to a LogRecordProcessor. Most tests use CapturingProcessor to keep
 * the records and count flush and shutdown calls. SinkFixture wires a factory that lets every
 * level through to a sink with optional sink rules of its own. The last test swaps in a
 * BatchLogRecordProcessor with a recording exporter, to follow a record as far as an export.
 */
#include "platform/telemetry/sdk/open_telemetry_log_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/logging/logger_factory.h"
#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/activity_source.h"
#include "recording_exporter.h"

namespace tallwick::platform::telemetry::sdk {
namespace {

using namespace std::chrono_literals;
using logging::LoggerFactory;
using logging::LogLevel;

// Keeps what the sink hands over.
class CapturingProcessor final : public LogRecordProcessor {
 public:
  void OnEnd(LogRecordData record) override {
    // Records may come from any logging thread, so each append and each copy in Records is done
    // under the mutex.
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  bool ForceFlush(std::chrono::milliseconds) override {
    ++flushes;
    return true;
  }
  bool Shutdown(std::chrono::milliseconds) override {
    ++shutdowns;
    return true;
  }

  // Returns a copy, so the test can read it without holding the lock.
  std::vector<LogRecordData> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  int flushes = 0;
  int shutdowns = 0;

 private:
  std::mutex mutex_;
  std::vector<LogRecordData> records_;
};

// The members are built in declaration order, so the processor exists before the sink that takes
// it. The factory is built last, and AddSink runs in the constructor body after all three exist.
struct SinkFixture {
  explicit SinkFixture(logging::LogLevelRules sink_rules = {})
      : factory({{"Default", LogLevel::Trace}}) {
    factory.AddSink(sink, std::move(sink_rules));
  }

  std::shared_ptr<CapturingProcessor> processor = std::make_shared<CapturingProcessor>();
  std::shared_ptr<OpenTelemetryLogSink> sink = std::make_shared<OpenTelemetryLogSink>(processor);
  LoggerFactory factory;
};

// Returns the value of the first attribute with the key, or null if none has it.
const StoredTagValue* Attribute(const LogRecordData& record, std::string_view key) {
  for (const StoredTag& tag : record.attributes) {
    if (tag.key == key) return &tag.value;
  }
  return nullptr;
}

TEST(OpenTelemetryLogSink, RecordCarriesBodyTypedAttributesAndCategory) {
  SinkFixture fixture;
  const auto logger = fixture.factory.CreateLogger("Tallwick.Worker.Sync.Reconciler");
  const std::optional<int> missing;
  const auto before = ToUnixNanos(std::chrono::system_clock::now());
  // The template has eight placeholders, and Site is named twice. Filling it puts "ignored" in the
  // body for the second Site.
  logger.LogInformation(
      "Applied {Site} in {Elapsed:F2} ms after {Attempts} attempts; ok={Ok}, previous={Previous}, "
      "big={Big}, nan={Ratio}, again={Site}.",
      "shop", 2.5, 42, true, missing, std::numeric_limits<std::uint64_t>::max(),
      std::numeric_limits<double>::quiet_NaN(), "ignored");

  const auto records = fixture.processor->Records();
  ASSERT_EQ(records.size(), 1u);
  const LogRecordData& record = records[0];
  // Values are formatted for the body: F2 gives 2.50, true gives True, an empty optional gives
  // (null), and NaN gives NaN.
  EXPECT_EQ(record.body,
            "Applied shop in 2.50 ms after 42 attempts; ok=True, previous=(null), "
            "big=18446744073709551615, nan=NaN, again=ignored.");
  EXPECT_EQ(record.scope, (InstrumentationScope{"Tallwick.Worker.Sync.Reconciler", ""}));
  EXPECT_EQ(record.severity_number, 9);
  EXPECT_EQ(record.severity_text, "Information");
  EXPECT_LE(before, record.time_unix_nano);
  EXPECT_EQ(record.observed_time_unix_nano, record.time_unix_nano);

  // The first value of a repeated name; a null value has no attribute.
  ASSERT_EQ(record.attributes.size(), 6u);
  // Each attribute keeps its typed value, so Elapsed is 2.5 and not the formatted text 2.50.
  EXPECT_EQ(*Attribute(record, "Site"), StoredTagValue(std::string("shop")));
  EXPECT_EQ(*Attribute(record, "Elapsed"), StoredTagValue(2.5));
  EXPECT_EQ(*Attribute(record, "Attempts"), StoredTagValue(std::int64_t{42}));
  EXPECT_EQ(*Attribute(record, "Ok"), StoredTagValue(true));
  EXPECT_EQ(Attribute(record, "Previous"), nullptr);
  // Beyond a signed 64-bit integer: kept as its text.
  EXPECT_EQ(*Attribute(record, "Big"), StoredTagValue(std::string("18446744073709551615")));
  EXPECT_TRUE(std::isnan(std::get<double>(*Attribute(record, "Ratio"))));
  // With no current activity, the record carries empty trace and span ids.
  EXPECT_TRUE(record.trace_id.IsEmpty());
  EXPECT_TRUE(record.span_id.IsEmpty());
}

TEST(OpenTelemetryLogSink, SeverityForEachLevel) {
  struct Case {
    LogLevel level;
    std::int32_t number;
    const char* text;
  };
  // The severity numbers start at 1 and go up by 4 for each level.
  const Case cases[] = {
      {LogLevel::Trace, 1, "Trace"},
      {LogLevel::Debug, 5, "Debug"},
      {LogLevel::Information, 9, "Information"},
      {LogLevel::Warning, 13, "Warning"},
      {LogLevel::Error, 17, "Error"},
      {LogLevel::Critical, 21, "Critical"},
  };
  SinkFixture fixture;
  const auto logger = fixture.factory.CreateLogger("Tallwick.Test");
  for (const Case& test : cases)
    logger.Log(test.level, "level");
  const auto records = fixture.processor->Records();
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].severity_number, cases[i].number) << cases[i].text;
    EXPECT_EQ(records[i].severity_text, cases[i].text);
  }
}

TEST(OpenTelemetryLogSink, RecordCarriesTheCurrentActivitysTraceContext) {
  ActivitySource source("test.sdk.logs");
  // Without a listener that accepts this source, StartActivity returns nothing, which the
  // ASSERT_TRUE below would catch. Sampling and callbacks are left unset.
  ActivityListener listener(ActivityListenerCallbacks{
      .should_listen_to = [](const ActivitySource& s) { return s.Name() == "test.sdk.logs"; },
      .sample = nullptr,
      .on_started = nullptr,
      .on_stopped = nullptr,
  });
  listener.Start();
  SinkFixture fixture;
  const auto logger = fixture.factory.CreateLogger("Tallwick.Test");
  ActivityHandle activity = source.StartActivity("request");
  ASSERT_TRUE(activity);
  const ActivityContext context = activity->Context();
  // A warning logged while the activity is current takes its trace id, span id and recorded flag.
  logger.LogWarning("inside");
  activity.Stop();
  // Once the activity has stopped, the next record has no trace context.
  logger.LogWarning("outside");

  const auto records = fixture.processor->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(context.trace_id.IsEmpty());
  EXPECT_EQ(records[0].trace_id, context.trace_id);
  EXPECT_EQ(records[0].span_id, context.span_id);
  EXPECT_EQ(records[0].trace_flags, ActivityTraceFlags::kRecorded);
  EXPECT_TRUE(records[1].trace_id.IsEmpty());
}

TEST(OpenTelemetryLogSink, AttachedExceptionBecomesExceptionAttributes) {
  SinkFixture fixture;
  const auto logger = fixture.factory.CreateLogger("Tallwick.Test");
  try {
    try {
      throw std::runtime_error("connection refused");
    } catch (...) {
      std::throw_with_nested(std::logic_error("reconcile failed"));
    }
  } catch (...) {
    // The outer logic_error carries the runtime_error as its nested cause, and both are expected
    // to end up in the attributes.
    logger.LogError(std::current_exception(), "Cycle failed for {Site}.", "shop");
  }

  const auto records = fixture.processor->Records();
  ASSERT_EQ(records.size(), 1u);
  const LogRecordData& record = records[0];
  EXPECT_EQ(record.body, "Cycle failed for shop.");
  // The four attributes are the template's Site first, followed by the exception type, message and
  // stack trace.
  ASSERT_EQ(record.attributes.size(), 4u);
  EXPECT_EQ(record.attributes[0].key, "Site");
  EXPECT_EQ(record.attributes[1].key, "exception.type");
  EXPECT_NE(std::get<std::string>(record.attributes[1].value).find("logic_error"),
            std::string::npos);
  EXPECT_EQ(*Attribute(record, "exception.message"),
            StoredTagValue(std::string("reconcile failed")));
  const auto& chain = std::get<std::string>(*Attribute(record, "exception.stacktrace"));
  // The outer message has to come before the " ---> " marker and the inner cause after it.
  const auto outer = chain.find("reconcile failed");
  const auto cause = chain.find(" ---> ");
  const auto inner = chain.find("connection refused");
  ASSERT_NE(inner, std::string::npos);
  EXPECT_LT(outer, cause);
  EXPECT_LT(cause, inner);
}

TEST(OpenTelemetryLogSink, SinkRulesLetOnlyWarningsOfTheClientAndTelemetryCategoriesThrough) {
  // Only the client and telemetry categories get a Warning floor in the sink. The worker has no
  // rule there, so its debug message still passes.
  SinkFixture fixture({{"Tallwick.Platform.Http.Client", LogLevel::Warning},
                       {std::string(kTelemetryCategoryPrefix), LogLevel::Warning}});
  const auto client = fixture.factory.CreateLogger("Tallwick.Platform.Http.Client.HttpClient");
  const auto exporter = fixture.factory.CreateLogger("Tallwick.Platform.Telemetry.Otlp.Exporter");
  const auto worker = fixture.factory.CreateLogger("Tallwick.Worker.Sync.Reconciler");
  // Information from the client and from the exporter is dropped, while the client's warning, the
  // exporter's error and the worker's debug message go through, in that order.
  client.LogInformation("client info");
  client.LogWarning("client warning");
  exporter.LogInformation("exporter info");
  exporter.LogError("exporter error");
  worker.LogDebug("worker debug");

  std::vector<std::string> bodies;
  for (const LogRecordData& record : fixture.processor->Records())
    bodies.push_back(record.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"client warning", "exporter error", "worker debug"}));
}

TEST(OpenTelemetryLogSink, ShutdownReachesTheProcessorOnceAndDropsLaterRecords) {
  SinkFixture fixture;
  fixture.sink->Flush();
  // A second Shutdown of the sink does not reach the processor again.
  fixture.sink->Shutdown();
  fixture.sink->Shutdown();
  EXPECT_EQ(fixture.processor->flushes, 1);
  EXPECT_EQ(fixture.processor->shutdowns, 1);

  // A record logged after the sink has shut down is not handed to the processor.
  fixture.factory.CreateLogger("Tallwick.Test").LogWarning("after shut-down");
  EXPECT_TRUE(fixture.processor->Records().empty());
  // Shutting the factory down does not shut the processor down a second time either.
  fixture.factory.Shutdown();
  EXPECT_EQ(fixture.processor->shutdowns, 1);
}

TEST(OpenTelemetryLogSink, BatchProcessorExportsWithItsResource) {
  auto record = std::make_shared<testing::ExportRecord<LogRecordData>>();
  const Resource resource{{{"service.name", std::string("tallwick-worker")}}};
  auto processor =
      std::make_shared<BatchLogRecordProcessor>(testing::MakeExporter(record), resource);
  LoggerFactory factory;
  factory.AddSink(std::make_shared<OpenTelemetryLogSink>(processor));
  // The factory here is default-constructed, and the warning still reaches the sink.
  factory.CreateLogger("Tallwick.Test").LogWarning("Disk at {Percent}%.", 93);

  // The factory's Flush reaches the batch processor, so one batch has been exported by the time it
  // returns.
  factory.Flush();
  {
    std::lock_guard lock(record->mutex);
    ASSERT_EQ(record->batches.size(), 1u);
    EXPECT_EQ(record->batches[0][0].body, "Disk at 93%.");
    EXPECT_EQ(record->resources[0].attributes, resource.attributes);
  }
  // The factory's Shutdown carries through the sink and processor to the exporter, whose shutdown
  // is its last event.
  factory.Shutdown();
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->events.back(), "shutdown");
}

}  // namespace
}  // namespace tallwick::platform::telemetry::sdk
