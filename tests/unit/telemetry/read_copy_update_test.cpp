// Published objects are freed only once no reader can still use them.

#include "platform/telemetry/read_copy_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tallwick::platform::telemetry::detail {
namespace {

constexpr std::uint64_t kAlive = 0x600D'600D'600D'600DULL;
constexpr std::uint64_t kFreed = 0xDEAD'DEAD'DEAD'DEADULL;

// Marks itself freed on destruction, so that a reader that still holds it sees the mark even
// without a sanitizer (which reports the use after free on its own).
struct Published {
  explicit Published(std::uint64_t v) : value(v) {}
  ~Published() { state.store(kFreed, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> state{kAlive};
  std::uint64_t value;
};

TEST(ReadCopyUpdate, ReplacedObjectsAreNeverFreedUnderARunningReader) {
  struct Case {
    const char* name;
    int readers;
    bool nested;  // sections inside sections, as a span start inside a measurement
  };
  for (const Case& c : {Case{"flat", 4, false}, Case{"nested", 4, true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<const Published*> target{new Published(0)};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bad{0};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < c.readers; ++r) {
      readers.emplace_back([&] {
        std::uint64_t local_reads = 0;
        started.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) {
          ReadSection section;
          const Published* seen = ReadPublished(target);
          std::uint64_t value = seen->value;
          if (c.nested) {
            ReadSection inner;
            value += ReadPublished(target)->value;
          }
          // A reader that lingers: the writer has time to replace and try to free it meanwhile.
          for (int i = 0; i < 64; ++i) {
            if (seen->state.load(std::memory_order_relaxed) != kAlive) bad.fetch_add(1);
          }
          if (seen->value > value) bad.fetch_add(1);
          ++local_reads;
        }
        reads.fetch_add(local_reads);
      });
    }
    while (started.load() < c.readers)
      std::this_thread::yield();
    for (std::uint64_t round = 1; round <= 100; ++round) {
      std::unique_ptr<const Published> old =
          Exchange(target, std::unique_ptr<const Published>(new Published(round)));
      WaitForReaders();
      old.reset();
    }
    stop.store(true);
    for (std::thread& reader : readers)
      reader.join();
    delete target.load();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
  }
}

TEST(ReadCopyUpdate, WriterWaitsForASectionThatBeganBeforeIt) {
  std::atomic<const Published*> target{new Published(1)};
  std::atomic<bool> entered{false};
  std::atomic<bool> leave{false};
  std::atomic<bool> left{false};
  std::thread reader([&] {
    {
      ReadSection section;
      ReadPublished(target);
      entered.store(true);
      while (!leave.load())
        std::this_thread::yield();
      left.store(true);
    }
  });
  while (!entered.load())
    std::this_thread::yield();
  std::atomic<bool> waited{false};
  std::thread writer([&] {
    std::unique_ptr<const Published> old =
        Exchange(target, std::unique_ptr<const Published>(new Published(2)));
    WaitForReaders();
    // The reader's section must be over by now.
    EXPECT_TRUE(left.load());
    waited.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waited.load());
  leave.store(true);
  writer.join();
  reader.join();
  EXPECT_TRUE(waited.load());
  delete target.load();
}

TEST(ReadCopyUpdate, WaitingInsideASectionIsRefused) {
  ReadSection section;
  EXPECT_ANY_THROW(WaitForReaders());
}

}  // namespace
}  // namespace tallwick::platform::telemetry::detail
