/*
 * Tests TextRing, a byte ring that stores texts as entries with a length prefix. TryPush copies a
 * text in or refuses it when there is no room. Read fills the caller's array of views with a batch
 * limited by view count and bytes and says whether the ring is drained. Release frees everything
 * read so far so that its space can be pushed into again. An entry never straddles the end: the
 * rest of the end is padded and the entry goes to the start. The last tests run several producer
 * threads against one consumer.
 */
#include "platform/logging/text_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tallwick::platform::logging {
namespace {

// Views point into the ring, so each batch is copied before Release frees its space; the loop ends
// on the batch that drains the ring.
std::vector<std::string> ReadAll(TextRing& ring) {
  std::array<std::string_view, 64> views;
  std::vector<std::string> texts;
  for (;;) {
    // A byte limit of 1 << 20 is far above what these rings hold, so only the 64 views limit a
    // batch.
    const auto batch = ring.Read(views, 1 << 20);
    for (std::size_t i = 0; i < batch.count; ++i)
      texts.emplace_back(views[i]);
    ring.Release();
    if (batch.drained) return texts;
  }
}

// Each round pushes 612 bytes, so twenty rounds wrap the ring many times. The first letter varies
// by round and index, so an entry out of order or from an earlier round would fail the comparison.
// Afterwards the reserved and released positions must be equal because everything read was
// released.
TEST(TextRingTest, KeepsEntriesInOrderAcrossTheWrap) {
  TextRing ring(1024);
  // Entries of 4 + 200 bytes: five fill 1020 of 1024 bytes, so the sixth needs the wrap.
  const std::string a(200, 'a');
  std::vector<std::string> expected;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 3; ++i) {
      std::string text = a;
      text[0] = static_cast<char>('A' + (round + i) % 26);
      ASSERT_TRUE(ring.TryPush(text)) << round << " " << i;
      expected.push_back(text);
    }
    EXPECT_EQ(ReadAll(ring), expected);
    expected.clear();
  }
  EXPECT_EQ(ring.ReservedPosition(), ring.ReleasedPosition());
}

// 1024 / 4 = 256 bytes per quarter, minus the 4-byte prefix, gives 252. 253 bytes is refused
// outright, however empty the ring. Four such entries fill it, so even "y" waits until ReadAll
// releases them.
TEST(TextRingTest, RefusesWhatDoesNotFitAndTakesItAfterRelease) {
  TextRing ring(1024);
  EXPECT_EQ(ring.MaxTextSize(), 252U);
  EXPECT_FALSE(ring.TryPush(std::string(253, 'x')));
  const std::string text(252, 'x');  // a whole quarter each
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(ring.TryPush(text));
  EXPECT_FALSE(ring.TryPush("y"));
  EXPECT_EQ(ReadAll(ring).size(), 4U);
  EXPECT_TRUE(ring.TryPush("y"));
  EXPECT_EQ(ReadAll(ring), std::vector<std::string>{"y"});
}

TEST(TextRingTest, PaddingNeedsRoomToo) {
  TextRing ring(1024);
  ASSERT_TRUE(ring.TryPush(std::string(248, 'a')));  // bytes 0..252
  ASSERT_TRUE(ring.TryPush(std::string(248, 'b')));  // 252..504
  ASSERT_TRUE(ring.TryPush(std::string(248, 'c')));  // 504..756
  EXPECT_EQ(ReadAll(ring).size(), 3U);
  ASSERT_TRUE(ring.TryPush(std::string(248, 'd')));  // 756..1008: 16 bytes left at the end
  // 20 bytes do not fit before the end: padding to 1024, then the entry at 0.
  ASSERT_TRUE(ring.TryPush(std::string(16, 'e')));
  EXPECT_EQ(ReadAll(ring), (std::vector<std::string>{std::string(248, 'd'), std::string(16, 'e')}));
}

// Empty texts are kept as empty entries. A two-view array limits each Read to two entries. The
// second Read continues after the first without a Release in between, and drained turns true once
// all four are read.
TEST(TextRingTest, EmptyTextsAndBatchLimits) {
  TextRing ring(1024);
  for (const char* text : {"", "one", "", "two"})
    ASSERT_TRUE(ring.TryPush(text));
  std::array<std::string_view, 2> views;
  auto batch = ring.Read(views, 1 << 20);
  EXPECT_EQ(batch.count, 2U);
  EXPECT_FALSE(batch.drained);
  EXPECT_EQ(views[1], "one");
  batch = ring.Read(views, 1 << 20);
  EXPECT_EQ(batch.count, 2U);
  EXPECT_EQ(views[0], "");
  EXPECT_EQ(views[1], "two");
  ring.Release();
  EXPECT_TRUE(ring.Read(views, 1 << 20).drained);
}

// Four producers and a consumer that releases as it goes. Each thread's entries arrive complete
// and in order. With room for everything, no push may be refused, however stale a producer's
// view of the positions.
void RunProducersAndConsumer(std::size_t capacity, bool room_for_all) {
  // Each text is "thread:index" followed by index % 40 dots, so the consumer can tell who sent an
  // entry, its sequence number and its intended length.
  TextRing ring(capacity);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&ring, &refused, room_for_all, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string text =
            std::to_string(t) + ":" + std::to_string(i) + std::string(i % 40, '.');
        // Refusals are retried. They are counted only when the ring has room for everything, where
        // none should occur.
        while (!ring.TryPush(text)) {
          if (room_for_all) refused.fetch_add(1);
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  std::array<std::string_view, 64> views;
  while (received < kThreads * kPerThread) {
    const auto batch = ring.Read(views, 1 << 20);
    for (std::size_t i = 0; i < batch.count; ++i) {
      const std::string_view v = views[i];
      const auto colon = v.find(':');
      const int thread = std::stoi(std::string(v.substr(0, colon)));
      const auto dots = v.find('.');
      const int number = std::stoi(std::string(v.substr(colon + 1, dots - colon - 1)));
      // Each thread's numbers must arrive as 0, 1, 2 and so on, with none skipped or repeated.
      ASSERT_EQ(number, next[static_cast<std::size_t>(thread)]++) << v;
      // With no dots, find returns npos and the expected count is 0; otherwise the dots run from
      // the first dot to the end of the entry.
      ASSERT_EQ(dots == std::string_view::npos ? 0 : v.size() - dots,
                static_cast<std::size_t>(number % 40))
          << v;
    }
    received += static_cast<int>(batch.count);
    ring.Release();
    // An empty batch means the producers are behind, so the consumer yields instead of spinning.
    if (batch.count == 0) std::this_thread::yield();
  }
  for (auto& p : producers)
    p.join();
  EXPECT_EQ(refused.load(), 0);
}

// A 4096-byte ring holds only a few dozen entries, so producers are refused often and the ring
// wraps constantly.
TEST(TextRingTest, ManyProducersWrappingASmallRing) {
  RunProducersAndConsumer(4096, false);
}

// 8 MiB is meant to hold every entry the four producers write, so the test expects no refusal at
// all.
TEST(TextRingTest, ManyProducersNeverRefusedWhenThereIsRoom) {
  RunProducersAndConsumer(8 * 1024 * 1024, true);
}

}  // namespace
}  // namespace tallwick::platform::logging
