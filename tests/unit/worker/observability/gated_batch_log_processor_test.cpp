/*
 * Drives a GatedBatchLogProcessor whose forwarding follows a TelemetryToggle. Records reach it
 * either through a logger and OpenTelemetryLogSink or straight through OnEnd, and while the toggle
 * is on they pass to an inner batch processor whose exporter writes into the shared ExportRecord.
 * The exporter factory counts its calls. That count shows no exporter is made while forwarding has
 * never been on, and only one is made however often forwarding restarts or however many threads
 * race on the first record. Shutdown flushes what was forwarded before the exported bodies are
 * checked.
 */
#include "worker/observability/gated_batch_log_processor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixtures/memory_log_sink.h"
#include "platform/telemetry/sdk/open_telemetry_log_sink.h"
#include "unit/telemetry_sdk/recording_exporter.h"

namespace tallwick::worker::observability {
namespace {

using namespace std::chrono_literals;
using platform::telemetry::LogRecordData;
using platform::telemetry::sdk::testing::ExportRecord;
using platform::telemetry::sdk::testing::RecordingExporter;

class GatedBatchLogProcessorTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so toggle_, exporters_made_ and record_ already exist
  // when processor_ is given them.
  GatedBatchLogProcessorTest()
      : record_(std::make_shared<ExportRecord<LogRecordData>>()),
        processor_(std::make_shared<GatedBatchLogProcessor>(
            [this] {
              ++exporters_made_;
              return std::make_unique<RecordingExporter<LogRecordData>>(record_);
            },
            platform::telemetry::Resource{{{"service.name", std::string("tallwick-worker")}}},
            toggle_, Options())) {
    logs_.factory.AddSink(
        std::make_shared<platform::telemetry::sdk::OpenTelemetryLogSink>(processor_));
  }

  static platform::telemetry::sdk::BatchExportOptions Options() {
    auto options = GatedBatchLogProcessor::InnerOptions();
    options.scheduled_delay = 20ms;  // the test's own: exports follow quickly
    return options;
  }

  std::vector<std::string> Exported() {
    std::vector<std::string> bodies;
    for (const LogRecordData& record : record_->All())
      bodies.push_back(record.body);
    return bodies;
  }

  TelemetryToggle toggle_;
  // Atomic because the factory may run on any of the writer threads in the concurrent test.
  std::atomic<int> exporters_made_{0};
  std::shared_ptr<ExportRecord<LogRecordData>> record_;
  std::shared_ptr<GatedBatchLogProcessor> processor_;
  testing::CapturedLogs logs_;
};

TEST_F(GatedBatchLogProcessorTest, OnlyRecordsWrittenWhileOnAreExported) {
  const auto logger = logs_.factory.CreateLogger("Tallwick.Worker.Test");
  logger.LogInformation("before {N}", 1);
  EXPECT_FALSE(processor_->HasInner());
  toggle_.SetEnabled(true);
  logger.LogInformation("while on {N}", 2);
  toggle_.SetEnabled(false);
  logger.LogInformation("after {N}", 3);
  toggle_.SetEnabled(true);
  logger.LogWarning("on again {N}", 4);
  // Two records were forwarded; waiting for both keeps the check from racing the 20 ms export
  // delay.
  ASSERT_TRUE(record_->WaitUntil([](const auto& r) { return r.ExportedCount() >= 2; }));
  EXPECT_TRUE(processor_->Shutdown(5000ms));
  // Records written while off are never sent, not even once forwarding is back on.
  EXPECT_EQ(Exported(), (std::vector<std::string>{"while on 2", "on again 4"}));
  // Turning forwarding off and on again reuses the one exporter rather than making a second.
  EXPECT_EQ(exporters_made_.load(), 1);
  ASSERT_FALSE(record_->resources.empty());
  EXPECT_EQ(record_->resources[0].attributes.at(0).key, "service.name");
}

TEST_F(GatedBatchLogProcessorTest, ShutdownWithoutForwardingSucceedsAndMakesNoExporter) {
  logs_.factory.CreateLogger("x").LogInformation("never sent");
  EXPECT_TRUE(processor_->Shutdown(1000ms));
  EXPECT_FALSE(processor_->HasInner());
  EXPECT_EQ(exporters_made_.load(), 0);
  EXPECT_TRUE(record_->All().empty());
}

TEST_F(GatedBatchLogProcessorTest, ConcurrentFirstRecordsMakeOneExporter) {
  toggle_.SetEnabled(true);
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      LogRecordData record;
      record.body = "record " + std::to_string(i);
      processor_->OnEnd(record);
    });
  }
  for (auto& writer : writers)
    writer.join();
  ASSERT_TRUE(record_->WaitUntil([](const auto& r) { return r.ExportedCount() == 8; }));
  // Eight threads raced on the first record, yet the factory ran only once.
  EXPECT_EQ(exporters_made_.load(), 1);
  EXPECT_TRUE(processor_->Shutdown(5000ms));
}

}  // namespace
}  // namespace tallwick::worker::observability
