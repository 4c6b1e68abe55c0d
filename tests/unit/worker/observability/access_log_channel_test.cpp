#include "worker/observability/access_log_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "fixtures/coroutine_runner.h"
#include "platform/core/errors.h"

namespace tallwick::worker::observability {
namespace {

using platform::async::CancellationSource;
using platform::async::CancellationToken;

// An entry told apart by its correlation id: "<writer>:<sequence>".
AccessLogEntryPtr Entry(int writer, int sequence) {
  auto entry = std::make_shared<models::AccessLogEntry>();
  entry->CorrelationId = std::to_string(writer) + ":" + std::to_string(sequence);
  return entry;
}

std::pair<int, int> Parse(const AccessLogEntryPtr& entry) {
  const std::string& id = *entry->CorrelationId;
  const auto colon = id.find(':');
  return {std::stoi(id.substr(0, colon)), std::stoi(id.substr(colon + 1))};
}

std::vector<int> Drain(AccessLogChannel& channel) {
  std::vector<int> sequences;
  AccessLogEntryPtr entry;
  while (channel.TryRead(entry))
    sequences.push_back(Parse(entry).second);
  return sequences;
}

TEST(AccessLogChannelTest, KeepsOrderAndDropsTheOldestWhenFull) {
  AccessLogChannel channel;
  for (int i = 0; i < 6000; ++i)
    EXPECT_TRUE(channel.TryWrite(Entry(0, i)));
  EXPECT_EQ(channel.Count(), 5000u);
  const std::vector<int> sequences = Drain(channel);
  ASSERT_EQ(sequences.size(), 5000u);
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(sequences[i], 1000 + i) << i;
  EXPECT_EQ(channel.Count(), 0u);
}

TEST(AccessLogChannelTest, ReusesItsCellsAcrossManyRounds) {
  AccessLogChannel channel(3);
  int next_read = 0;
  for (int i = 0; i < 100; ++i) {
    channel.TryWrite(Entry(0, i));
    if (i % 2 == 1) {
      AccessLogEntryPtr entry;
      ASSERT_TRUE(channel.TryRead(entry));
      EXPECT_GE(Parse(entry).second, next_read);
      next_read = Parse(entry).second + 1;
    }
  }
  const std::vector<int> rest = Drain(channel);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest.back(), 99);
}

TEST(AccessLogChannelTest, ADroppedEntryIsReleased) {
  AccessLogChannel channel(2);
  const AccessLogEntryPtr first = Entry(0, 0);
  channel.TryWrite(first);
  channel.TryWrite(Entry(0, 1));
  channel.TryWrite(Entry(0, 2));
  EXPECT_EQ(first.use_count(), 1);
}

// The reader waits on its own thread; writers on others. The reader's continuation must run on
// the reader's thread, and every entry is either read or dropped, each writer's in order.
TEST(AccessLogChannelTest, ConcurrentWritersWakeTheReaderOnItsOwnThread) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 20000;
  AccessLogChannel channel(512);
  boost::asio::io_context reader_context;
  std::atomic<bool> writers_done{false};
  std::thread::id reader_thread;
  std::vector<int> last_seen(kWriters, -1);
  std::size_t read = 0;
  bool resumed_elsewhere = false;
  bool out_of_order = false;

  auto reader = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      AccessLogEntryPtr entry;
      if (!channel.TryRead(entry)) {
        if (writers_done.load() && channel.Count() == 0) {
          // A last look after the writers finished.
          if (!channel.TryRead(entry)) co_return;
        } else {
          CancellationSource timeout;
          std::thread timer([&timeout] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            timeout.Cancel();
          });
          try {
            co_await channel.WaitToReadAsync(timeout.Token());
          } catch (const platform::OperationCanceledError&) {
          }
          timer.join();
          if (std::this_thread::get_id() != reader_thread) resumed_elsewhere = true;
          continue;
        }
      }
      ++read;
      const auto [writer, sequence] = Parse(entry);
      if (sequence <= last_seen[writer]) out_of_order = true;
      last_seen[writer] = sequence;
    }
  };

  std::thread reader_runner([&] {
    reader_thread = std::this_thread::get_id();
    testing::RunToCompletion(reader_context, reader());
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&channel, w] {
      for (int i = 0; i < kPerWriter; ++i)
        channel.TryWrite(Entry(w, i));
    });
  }
  for (auto& writer : writers)
    writer.join();
  writers_done = true;
  reader_runner.join();

  EXPECT_FALSE(resumed_elsewhere);
  EXPECT_FALSE(out_of_order);
  // At least what the channel held when the writers finished.
  EXPECT_GE(read, channel.Capacity());
  EXPECT_LE(read, static_cast<std::size_t>(kWriters * kPerWriter));
}

constexpr int kWriters = 4;
constexpr int kPerWriter = 5000;
constexpr std::size_t kTotal = kWriters * kPerWriter;

// Four writers put kPerWriter entries each into a channel that takes them all, while `read_all`
// (given the channel, a guard token and its count of entries read) reads on a thread of its own.
// Returns the count; a reader still waiting 20 s after the writers finished is cancelled.
template <class ReadAll>
std::size_t ReadWhileFourWrite(ReadAll read_all) {
  AccessLogChannel channel(kTotal);
  boost::asio::io_context reader_context;
  CancellationSource guard;
  std::size_t read = 0;
  std::promise<void> finished;
  std::thread reader_runner([&] {
    try {
      testing::RunToCompletion(reader_context, read_all(channel, guard.Token(), read));
    } catch (const platform::OperationCanceledError&) {
    }
    finished.set_value();
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&channel, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        channel.TryWrite(Entry(w, i));
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& writer : writers)
    writer.join();
  if (finished.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    guard.Cancel();
  }
  reader_runner.join();
  return read;
}

// Without drops, a reader that waits without a time limit reads every entry: a lost wake-up
// would leave it waiting (and the test's guard would cancel it).
TEST(AccessLogChannelTest, NoWakeUpIsLost) {
  const std::size_t read =
      ReadWhileFourWrite([](AccessLogChannel& channel, CancellationToken guard,
                            std::size_t& count) -> boost::asio::awaitable<void> {
        while (count < kTotal) {
          co_await channel.ReadAsync(guard);
          ++count;
        }
      });
  EXPECT_EQ(read, kTotal);
}

// The same with waits for up to a batch of entries at a time.
TEST(AccessLogChannelTest, NoWakeUpIsLostWhenWaitsAskForSeveralEntries) {
  const std::size_t read =
      ReadWhileFourWrite([](AccessLogChannel& channel, CancellationToken guard,
                            std::size_t& count) -> boost::asio::awaitable<void> {
        AccessLogEntryPtr entry;
        while (count < kTotal) {
          // At most what is still to come, so that the last wait can be satisfied.
          co_await channel.WaitToReadAsync(guard, std::min<std::size_t>(200, kTotal - count));
          while (channel.TryRead(entry))
            ++count;
        }
      });
  EXPECT_EQ(read, kTotal);
}

TEST(AccessLogChannelTest, AWaitForSeveralEntriesEndsWithTheLastOfThem) {
  AccessLogChannel channel(8);
  boost::asio::io_context context;
  bool done = false;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        co_await channel.WaitToReadAsync(CancellationToken::None(), 3);
        done = true;
      },
      boost::asio::detached);
  const auto settle = [&context] {
    context.restart();
    context.run_for(std::chrono::milliseconds(30));
  };
  settle();
  channel.TryWrite(Entry(0, 1));
  channel.TryWrite(Entry(0, 2));
  settle();
  EXPECT_FALSE(done);  // two of three
  std::thread third([&channel] { channel.TryWrite(Entry(1, 3)); });
  third.join();
  settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(Drain(channel), (std::vector<int>{1, 2, 3}));

  // Asking for more than the channel holds waits for a full channel; entries already there
  // count at once.
  for (int i = 1; i <= 8; ++i)
    channel.TryWrite(Entry(0, i));
  EXPECT_TRUE(
      testing::RunToCompletion(context, channel.WaitToReadAsync(CancellationToken::None(), 50)));
  EXPECT_EQ(Drain(channel).size(), 8u);
}

TEST(AccessLogChannelTest, ReadAsyncWaitsForAWriteFromAnotherThread) {
  AccessLogChannel channel;
  boost::asio::io_context context;
  std::thread writer([&channel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    channel.TryWrite(Entry(7, 1));
  });
  const AccessLogEntryPtr entry =
      testing::RunToCompletion(context, channel.ReadAsync(CancellationToken::None()));
  writer.join();
  EXPECT_EQ(Parse(entry), std::make_pair(7, 1));
}

TEST(AccessLogChannelTest, CancellationEndsAWaitAndLeavesTheChannelUsable) {
  AccessLogChannel channel;
  boost::asio::io_context context;
  CancellationSource source;
  std::thread canceller([&source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.Cancel();
  });
  EXPECT_THROW(testing::RunToCompletion(context, channel.ReadAsync(source.Token())),
               platform::OperationCanceledError);
  canceller.join();
  // Already cancelled: throws without waiting, unless an entry is there.
  EXPECT_THROW(testing::RunToCompletion(context, channel.WaitToReadAsync(source.Token())),
               platform::OperationCanceledError);
  channel.TryWrite(Entry(0, 1));
  EXPECT_TRUE(testing::RunToCompletion(context, channel.WaitToReadAsync(source.Token())));
  EXPECT_EQ(Parse(testing::RunToCompletion(context, channel.ReadAsync(CancellationToken::None()))),
            std::make_pair(0, 1));
}

}  // namespace
}  // namespace tallwick::worker::observability
