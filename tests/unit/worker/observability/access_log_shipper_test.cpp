// The access-log shipper against the fake controller over mutual TLS: full batches go out at
// once and the rest after the window; every reply, a refused connection and a hung controller
// drop the batch after at most one line and the next batch goes out; stopping posts a gathered
// batch once within the last attempt's limit, nothing when nothing was gathered, and no second
// time when the post was in flight.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "unit/worker/observability/shipper_fixture.h"

namespace tallwick::worker::observability::testing {
namespace {

using std::chrono::steady_clock;

// The reason is the failure's own message, full stop included.
constexpr const char* kCanceled =
    "Information: Access-log batch of 3 could not reach controller: The operation was canceled.. "
    "Batch dropped.";

// Written before the shipper starts, the 450 entries leave as two full batches of 200 and a last
// batch of 50, the only one that waits out the window.
TEST_F(ShipperTest, FullBatchesGoOutAtOnceAndTheRestAfterTheWindow) {
  const AccessLogShipperTiming timing{.window = 1500ms, .last_attempt_limit = 2s};
  Write(0, 450);
  Start(timing);
  ASSERT_TRUE(Endpoint().WaitForBatches(3, 20s));
  const std::vector<ReceivedAccessLogBatch> batches = Endpoint().Batches();
  ASSERT_EQ(batches.size(), 3u);
  ExpectEntries(batches[0], 0, 200);
  ExpectEntries(batches[1], 200, 200);
  ExpectEntries(batches[2], 400, 50);
  for (const ReceivedAccessLogBatch& batch : batches) {
    EXPECT_EQ(batch.path, FakeAccessLogEndpoint::kPath);
    EXPECT_EQ(batch.content_type, "application/json; charset=utf-8");
    EXPECT_TRUE(batch.client_certificate);
  }
  // The second batch was full and did not wait for a window; the third waited for its own.
  EXPECT_LT(batches[1].received - batches[0].received, timing.window);
  EXPECT_GE(batches[2].received - batches[1].received, timing.window);
  // Each reply is read to its end, so its connection serves the next post.
  EXPECT_EQ(batches[1].connection, batches[0].connection);
  EXPECT_EQ(batches[2].connection, batches[0].connection);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ShipperTest, ASingleEntryIsPostedOnceItsWindowHasPassed) {
  const AccessLogShipperTiming timing{.window = 400ms, .last_attempt_limit = 2s};
  Start(timing);
  // Taken before the write, so the measured span covers the whole time the shipper held the entry
  // and can be checked against the window.
  const steady_clock::time_point written = steady_clock::now();
  Write(0, 1);
  ASSERT_TRUE(Endpoint().WaitForBatches(1, 20s));
  const ReceivedAccessLogBatch batch = Endpoint().Batches().at(0);
  EXPECT_GE(batch.received - written, timing.window);
  EXPECT_EQ(batch.raw, R"({"Entries":[)" + EntryJson(0) + "]}");
  ExpectEntries(batch, 0, 1);
}

// Each status gets a fresh shipper while the endpoint and log sink live on. Batch and line counts
// are therefore taken first, and only what this case added is checked.
TEST_F(ShipperTest, EveryReplyDropsTheBatchAndOnlyAFailureStatusIsLogged) {
  struct Case {
    int status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {200, {}},
      {202, {}},
      {500, {"Warning: Access-log batch of 200 returned 500 from controller; batch dropped."}},
      {503, {"Warning: Access-log batch of 200 returned 503 from controller; batch dropped."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    StopIfRunning();
    const std::size_t lines_before = Lines().size();
    const std::size_t before = Endpoint().Batches().size();
    // Only the full batch of 200 meets c.status, since it is queued before Start and leaves at
    // once. The reply is back to 200 before the next three entries are written.
    Endpoint().AnswerWith(c.status);
    Write(0, 200);
    Start({.window = 200ms, .last_attempt_limit = 2s});
    ASSERT_TRUE(Endpoint().WaitForBatches(before + 1, 20s));
    Endpoint().AnswerWith(200);
    Write(200, 3);
    ASSERT_TRUE(Endpoint().WaitForBatches(before + 2, 20s));
    const std::vector<ReceivedAccessLogBatch> batches = Endpoint().Batches();
    ExpectEntries(batches[before], 0, 200);
    ExpectEntries(batches[before + 1], 200, 3);
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                       lines.end()),
              c.lines);
  }
}

TEST_F(ShipperTest, ARefusedConnectionIsLoggedAndTheNextBatchGoesOut) {
  // Nothing accepts connections on this port, so the connection attempt itself fails.
  const tallwick::testing::ClosedPort closed;
  SetControllerBase(closed.BaseUrl());
  Start({.window = 100ms, .last_attempt_limit = 2s});
  Write(0, 5);
  ASSERT_TRUE(WaitForLines(1));
  const std::string line = Lines().at(0);
  const std::string prefix =
      "Information: Access-log batch of 5 could not reach controller: "
      "Connecting to 127.0.0.1:" +
      std::to_string(closed.Port()) + " failed: ";
  // The text after "failed: " comes from the connection error, so only its prefix, the word
  // refused and the fixed ending are checked.
  EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
  EXPECT_NE(line.find("refused"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(". Batch dropped.")) << line;
  // The line carries the failure's message only, not the failure itself.
  for (const auto& r : worker_->logs.sink->Records())
    EXPECT_TRUE(r->Exceptions().empty());

  // Each post builds a new client, so clearing the override sends the very next post back to the
  // fake controller.
  SetControllerBase(std::nullopt);
  Write(5, 2);
  ASSERT_TRUE(Endpoint().WaitForBatches(1, 20s));
  const std::vector<ReceivedAccessLogBatch> batches = Endpoint().Batches();
  ASSERT_EQ(batches.size(), 1u);
  ExpectEntries(batches[0], 5, 2);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(ShipperTest, ThePostGoesToThePathRelativeToTheBaseAddress) {
  // The base address's path is kept up to its last "/".
  Endpoint().AddPath("/edge/worker/access-log/batch");
  // From the base path /edge/v1 only /edge/ is kept; the shipper's relative path is joined to it,
  // and the post lands at /edge/worker/access-log/batch.
  SetControllerBase(controller_.BaseUrl() + "/edge/v1");
  Start({.window = 50ms, .last_attempt_limit = 2s});
  Write(0, 1);
  ASSERT_TRUE(Endpoint().WaitForBatches(1, 20s));
  EXPECT_EQ(Endpoint().Batches().at(0).path, "/edge/worker/access-log/batch");
}

TEST_F(ShipperTest, AHungControllerLeavesTheNewestEntriesInTheChannel) {
  Endpoint().Hang();
  Start({.window = 50ms, .last_attempt_limit = 2s});
  Write(0, 3);
  // The first batch of three has reached the hung endpoint, so the shipper is stuck in that post
  // and takes nothing more from the channel.
  ASSERT_TRUE(Endpoint().WaitForArrivals(1, 20s));
  // Writes entries 1000 to 6999, 6000 in all, into a channel that keeps kCapacity. Every write
  // still succeeds and the oldest give way; by the checks below, the survivors are 2000 to 6999.
  Write(1000, 6000);
  EXPECT_EQ(channel_.Count(), AccessLogChannel::kCapacity);

  // Once the hung post fails, the 5000 newest entries go out in order, 200 at a time.
  Endpoint().Resume();
  // The 5000 kept entries at 200 a batch make 25 posts: batch b starts at 2000 + 200 b, so the
  // last one holds 6800 to 6999.
  ASSERT_TRUE(Endpoint().WaitForBatches(25, 60s));
  const std::vector<ReceivedAccessLogBatch> batches = Endpoint().Batches();
  ASSERT_EQ(batches.size(), 25u);
  for (int b = 0; b < 25; ++b) {
    SCOPED_TRACE(b);
    ExpectEntries(batches[b], 2000 + 200 * b, 200);
  }
  ASSERT_FALSE(Lines().empty());
  EXPECT_TRUE(
      Lines()[0].starts_with("Information: Access-log batch of 3 could not reach controller: "))
      << Lines()[0];
  // The one line is the hung batch's failure; the entries the full channel discarded produce no
  // shipper line.
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(ShipperTest, AnEntryTheWriterRefusesFaultsTheIterationAndTheLoopGoesOn) {
  Start({.window = 50ms, .last_attempt_limit = 2s});
  models::AccessLogEntry broken = *Entry(1);
  // NaN has no JSON form, so the channel accepts this entry but the writer refuses it when the
  // batch is built.
  broken.Response->DurationMs = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(channel_.TryWrite(std::make_shared<const models::AccessLogEntry>(broken)));
  ASSERT_TRUE(WaitForLines(1));
  Write(0, 2);
  ASSERT_TRUE(Endpoint().WaitForBatches(1, 20s));
  ExpectEntries(Endpoint().Batches().at(0), 0, 2);
  // Only one arrival: the faulted iteration posted nothing, and the broken entry is not carried
  // into the later batch of entries 0 and 1.
  EXPECT_EQ(Endpoint().Arrivals(), 1u);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"Warning: Access-log shipper iteration faulted; continuing."});
  const auto records = worker_->logs.sink->Records();
  for (const auto& r : records) {
    if (r->Category() == AccessLogShipper::kLogCategory) {
      // Unlike a failure to reach the controller, the fault line carries the exception itself.
      EXPECT_EQ(r->Exceptions().size(), 1u);
    }
  }
}

TEST_F(ShipperTest, StoppingDuringAWindowPostsTheGatheredEntriesOnce) {
  Start({.window = 60s, .last_attempt_limit = 2s});
  Write(0, 3);
  // Once the channel is empty, the three entries sit in the shipper's gathered batch and have not
  // yet been posted.
  ASSERT_TRUE(WaitUntilTaken());
  EXPECT_EQ(Endpoint().Arrivals(), 0u);
  const auto took = Stop();
  EXPECT_LT(took, 60s);
  const std::vector<ReceivedAccessLogBatch> batches = Endpoint().Batches();
  ASSERT_EQ(batches.size(), 1u);
  ExpectEntries(batches[0], 0, 3);
  EXPECT_EQ(Endpoint().Arrivals(), 1u);
  EXPECT_TRUE(Lines().empty());
}

// The controller hangs, so the post made on stop can only end when the 500 ms limit cancels it.
// Stopping then takes at least that long and logs the canceled batch of 3.
TEST_F(ShipperTest, TheLastAttemptEndsAtItsLimit) {
  Endpoint().Hang();
  const AccessLogShipperTiming timing{.window = 60s, .last_attempt_limit = 500ms};
  Start(timing);
  Write(0, 3);
  ASSERT_TRUE(WaitUntilTaken());
  const auto took = Stop();
  EXPECT_GE(took, timing.last_attempt_limit);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(Endpoint().Arrivals(), 1u);
  EXPECT_EQ(Lines(), std::vector<std::string>{kCanceled});
}

TEST_F(ShipperTest, StoppingWhileWaitingForAFirstEntryPostsNothing) {
  Start({.window = 50ms, .last_attempt_limit = 2s});
  // Stopped before any entry arrived, so the one written afterwards stays queued in the channel,
  // untaken.
  Stop();
  Write(0, 1);
  EXPECT_EQ(channel_.Count(), 1u);
  EXPECT_EQ(Endpoint().Arrivals(), 0u);
  EXPECT_TRUE(Lines().empty());
}

// Stop comes while the first post hangs: that post is canceled and logged, and its three entries
// are not posted a second time.
TEST_F(ShipperTest, StoppingDuringAPostCancelsItWithoutALastAttempt) {
  Endpoint().Hang();
  Start({.window = 50ms, .last_attempt_limit = 2s});
  Write(0, 3);
  ASSERT_TRUE(Endpoint().WaitForArrivals(1, 20s));
  Stop();
  EXPECT_EQ(Lines(), std::vector<std::string>{kCanceled});
  EXPECT_EQ(Endpoint().Arrivals(), 1u);
}

}  // namespace
}  // namespace tallwick::worker::observability::testing
