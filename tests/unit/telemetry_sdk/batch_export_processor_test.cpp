/*
 * Tests BatchExportProcessor<SpanData>, which takes finished spans through OnEnd, queues them and
 * hands them in batches to an exporter. The exporter comes from MakeExporter and writes into a
 * shared ExportRecord, so each test can read what was exported, hold an export open with the hold
 * flag, and wait on the exporter's thread with WaitUntil. Span, Options and ServiceResource build
 * the inputs, and ForceFlush, Shutdown and DroppedCount are the results each test checks.
 */
#include "platform/telemetry/sdk/batch_export_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recording_exporter.h"

namespace tallwick::platform::telemetry::sdk {
namespace {

using namespace std::chrono_literals;
using testing::ExportRecord;
using testing::MakeExporter;
using Record = ExportRecord<SpanData>;
using Processor = BatchExportProcessor<SpanData>;

SpanData Span(std::string name) {
  SpanData span;
  span.name = std::move(name);
  return span;
}

// The one-hour default delay keeps the timer from firing during a test, so only a full batch,
// ForceFlush or Shutdown starts an export unless a test passes a shorter delay.
BatchExportOptions Options(std::size_t queue, std::size_t batch,
                           std::chrono::milliseconds delay = 1h) {
  BatchExportOptions options;
  options.max_queue_size = queue;
  options.max_export_batch_size = batch;
  options.scheduled_delay = delay;
  return options;
}

Resource ServiceResource() {
  return Resource{{{"service.name", std::string("batch-test")}}};
}

TEST(BatchExportProcessor, DefaultsAreTheStandardOnes) {
  const BatchExportOptions defaults;
  EXPECT_EQ(defaults.max_queue_size, 2048u);
  EXPECT_EQ(defaults.scheduled_delay, 5000ms);
  EXPECT_EQ(defaults.export_timeout, 30000ms);
  EXPECT_EQ(defaults.max_export_batch_size, 512u);
}

TEST(BatchExportProcessor, AFullQueueDropsAndCountsWhatDoesNotFit) {
  auto record = std::make_shared<Record>();
  // With a queue of 4 and batches of 2, the two a-spans fill a batch and start an export that the
  // held exporter does not finish.
  Processor processor(MakeExporter(record), ServiceResource(), Options(4, 2), "test-batch");

  // A full batch starts an export, which the exporter holds: the queue fills up behind it.
  record->hold = true;
  processor.OnEnd(Span("a0"));
  processor.OnEnd(Span("a1"));
  // The test first waits for the held export to start, so a0 and a1 have left the queue before the
  // b-spans come. Then b0 to b3 fill the four free places and b4 to b9 are dropped, which gives
  // the count of 6.
  ASSERT_TRUE(record->WaitUntil([](const Record& r) { return r.started == 1; }));
  for (int i = 0; i < 10; ++i)
    processor.OnEnd(Span("b" + std::to_string(i)));
  EXPECT_EQ(processor.DroppedCount(), 6u);

  record->hold = false;
  // Releasing the hold lets the held batch finish and the flush send the rest: a0, a1, b0, b1, b2,
  // b3, so b0 lands at index 2 and b3 at index 5.
  ASSERT_TRUE(processor.ForceFlush(10s));
  const auto all = record->All();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].name, "a0");
  EXPECT_EQ(all[2].name, "b0");
  EXPECT_EQ(all[5].name, "b3");
  EXPECT_EQ(record->resources[0].attributes, ServiceResource().attributes);
}

TEST(BatchExportProcessor, AFullBatchIsExportedWithoutWaitingForTheDelay) {
  auto record = std::make_shared<Record>();
  Processor processor(MakeExporter(record), ServiceResource(), Options(16, 3), "test-batch");

  // With batches of 3, s0 to s2 and s3 to s5 make two full batches, and s6 is left in the queue
  // until a timer that never fires here.
  for (int i = 0; i < 7; ++i)
    processor.OnEnd(Span("s" + std::to_string(i)));
  // The delay is an hour: two full batches go out, the seventh span waits.
  ASSERT_TRUE(record->WaitUntil([](const Record& r) { return r.batches.size() == 2; }));
  // The exporter's thread writes to the record under this mutex, so the test takes the lock before
  // reading the batches.
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->batches[0].size(), 3u);
  EXPECT_EQ(record->batches[1].size(), 3u);
  EXPECT_EQ(record->batches[1][2].name, "s5");
}

TEST(BatchExportProcessor, ExportsAfterTheScheduledDelayWithoutAFullBatch) {
  auto record = std::make_shared<Record>();
  // A batch size of 8 is never reached by one span, so only the 20 ms timer can export it. The
  // second span checks that the timer fires again after its first export.
  Processor processor(MakeExporter(record), ServiceResource(), Options(16, 8, 20ms), "test-batch");

  processor.OnEnd(Span("lonely"));
  ASSERT_TRUE(record->WaitUntil([](const Record& r) { return r.ExportedCount() == 1; }));
  processor.OnEnd(Span("later"));
  ASSERT_TRUE(record->WaitUntil([](const Record& r) { return r.ExportedCount() == 2; }));
  EXPECT_EQ(record->All()[1].name, "later");
}

TEST(BatchExportProcessor, ShutdownExportsWhatIsQueuedThenShutsTheExporterDown) {
  auto record = std::make_shared<Record>();
  Processor processor(MakeExporter(record), ServiceResource(), Options(2048, 2), "test-batch");

  // Five spans with batches of 2 leave one span that no full batch carries out, so Shutdown has to
  // export it.
  for (int i = 0; i < 5; ++i)
    processor.OnEnd(Span("s" + std::to_string(i)));
  EXPECT_TRUE(processor.Shutdown(10s));
  EXPECT_EQ(record->All().size(), 5u);
  std::lock_guard lock(record->mutex);
  ASSERT_FALSE(record->events.empty());
  // The exporter's shutdown has to be its last event and has to happen only once.
  EXPECT_EQ(record->events.back(), "shutdown");
  EXPECT_EQ(std::count(record->events.begin(), record->events.end(), "shutdown"), 1);
}

TEST(BatchExportProcessor, ShutdownReturnsInTimeWhenTheExporterHangs) {
  auto record = std::make_shared<Record>();
  // One span never fills a batch of 512, so the only export comes from Shutdown, and the held
  // exporter never returns from it.
  Processor processor(MakeExporter(record), ServiceResource(), Options(2048, 512), "test-batch");
  record->hold = true;
  processor.OnEnd(Span("stuck"));

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(processor.Shutdown(200ms));
  const auto took = std::chrono::steady_clock::now() - begin;
  // The five-second bound is far above 200 ms and only checks that Shutdown does not wait for the
  // held export.
  EXPECT_LT(took, 5s);

  std::lock_guard lock(record->mutex);
  ASSERT_EQ(record->started, 1);
  // The stuck export was told to stop, and the exporter was shut down anyway.
  EXPECT_TRUE(record->tokens[0].IsCancellationRequested());
  // The held export adds no event of its own, so the exporter's shutdown is the only one recorded.
  EXPECT_EQ(record->events, std::vector<std::string>{"shutdown"});
}

TEST(BatchExportProcessor, IgnoresWhatEndsAfterShutdown) {
  auto record = std::make_shared<Record>();
  Processor processor(MakeExporter(record), ServiceResource(), Options(16, 1), "test-batch");
  ASSERT_TRUE(processor.Shutdown(10s));

  // A span that ends after Shutdown is neither exported nor counted as dropped, and later
  // ForceFlush and Shutdown calls both report failure.
  processor.OnEnd(Span("too late"));
  EXPECT_FALSE(processor.ForceFlush(1s));
  EXPECT_FALSE(processor.Shutdown(1s));
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->started, 0);
  EXPECT_EQ(processor.DroppedCount(), 0u);
}

TEST(BatchExportProcessor, ConcurrentRecordersLoseNothingTheQueueCanHold) {
  auto record = std::make_shared<Record>();
  // 4 threads of 1000 spans each make 4000, well under the queue of 8192, so nothing should be
  // dropped.
  Processor processor(MakeExporter(record), ServiceResource(), Options(8192, 64), "test-batch");
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&processor, t] {
      for (int i = 0; i < kEach; ++i)
        processor.OnEnd(Span(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& thread : threads)
    thread.join();
  ASSERT_TRUE(processor.ForceFlush(10s));

  const auto all = record->All();
  // The sum holds whatever the drop count is. The distinct-name check that follows shows that no
  // span was exported twice.
  EXPECT_EQ(all.size() + processor.DroppedCount(), std::size_t{kThreads * kEach});
  EXPECT_EQ(processor.DroppedCount(), 0u);
  std::set<std::string> names;
  for (const SpanData& span : all)
    names.insert(span.name);
  EXPECT_EQ(names.size(), all.size());
}

}  // namespace
}  // namespace tallwick::platform::telemetry::sdk
