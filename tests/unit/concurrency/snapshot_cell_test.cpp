/*
 * Tests for SnapshotCell, a holder of an immutable value that readers receive as shared_ptr
 * snapshots. Read may return a per-thread cached copy, so a replaced value lives on until its
 * thread reads again, calls ReleaseStaleSnapshots or exits. Value calls a callback when destroyed,
 * which lets the tests see when the last holder lets go. ReaderThread supplies a second thread
 * that reads only when told to, and otherwise stays idle, holding whatever it cached.
 */
#include "platform/concurrency/snapshot_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallwick::platform::concurrency {
namespace {

struct Value {
  explicit Value(int n, std::function<void()> on_destroy = {})
      : number(n), copy(n), destroyed(std::move(on_destroy)) {}
  // Runs the optional callback on destruction, which is how the tests observe that the last
  // snapshot holder has let go.
  ~Value() {
    if (destroyed) destroyed();
  }
  int number;
  int copy;  // equal to number in every published value: a torn read would show
  std::function<void()> destroyed;
};

using Cell = SnapshotCell<const Value>;

std::shared_ptr<const Value> Make(int n) {
  return std::make_shared<const Value>(n);
}

// A thread that reads when told to and otherwise sits idle, like an I/O thread without requests.
class ReaderThread {
 public:
  // The thread is started in the initializer list, and thread_ is declared last. Members are built
  // in declaration order, so the mutex, condition variable and job fields exist before Loop
  // starts.
  ReaderThread() : thread_([this] { Loop(); }) {}
  ~ReaderThread() {
    // An empty job marked last makes Loop return, so join below does not block forever.
    Run([] {}, true);
    thread_.join();
  }
  // Hands one job to the thread and blocks until it has run, so at most one job is ever pending.
  void Run(std::function<void()> work, bool last = false) {
    std::promise<void> done;
    {
      std::unique_lock lock(mutex_);
      work_ = std::move(work);
      // done_ points at Run's local promise. This is valid only because Run waits on that promise
      // before returning.
      done_ = &done;
      last_ = last;
    }
    ready_.notify_one();
    done.get_future().wait();
  }

 private:
  void Loop() {
    for (;;) {
      std::unique_lock lock(mutex_);
      // A non-null done_ is the signal that a job is waiting.
      ready_.wait(lock, [this] { return done_ != nullptr; });
      work_();
      const bool last = last_;
      // done_ is cleared before signalling, so the next wait blocks until the next Run. last_ is
      // read first, while the lock is still held.
      std::exchange(done_, nullptr)->set_value();
      if (last) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::function<void()> work_;
  std::promise<void>* done_ = nullptr;
  bool last_ = false;
  std::thread thread_;
};

TEST(SnapshotCell, EveryThreadReadsWhatWasPublishedBeforeItsRead) {
  Cell cell(Make(1));
  ReaderThread other;
  int seen = 0;
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) cell.Store(Make(n));
    EXPECT_EQ(cell.Read()->number, n);
    // The second read is expected to come from this thread's cached copy and still show n.
    EXPECT_EQ(cell.Read()->number, n);  // the cached copy
    // The other thread must see the value stored before its read, even with a copy of the earlier
    // value cached.
    other.Run([&] { seen = cell.Read()->number; });
    EXPECT_EQ(seen, n);
    EXPECT_EQ(cell.Load()->number, n);
  }
}

TEST(SnapshotCell, ASnapshotLivesWhileItsReaderHoldsItAndGoesWithItsLastHolder) {
  std::atomic<bool> destroyed{false};
  Cell cell(std::make_shared<const Value>(1, [&] { destroyed = true; }));
  std::shared_ptr<const Value> held = cell.Read();
  // Exchange returns the replaced snapshot, which is the same object the earlier Read handed out.
  const std::shared_ptr<const Value> previous = cell.Exchange(Make(2));
  EXPECT_EQ(previous.get(), held.get());
  EXPECT_EQ(cell.Read()->number, 2);
  EXPECT_EQ(held->number, 1);
  EXPECT_FALSE(destroyed);
  held.reset();
  EXPECT_FALSE(destroyed);  // `previous` still holds it
  // previous is const, so it is cast to reset it and drop the last reference.
  const_cast<std::shared_ptr<const Value>&>(previous).reset();
  EXPECT_TRUE(destroyed);
}

TEST(SnapshotCell, AnIdleThreadReleasesItsCopyWhenAskedAndWhenItEnds) {
  for (const bool thread_ends : {false, true}) {
    SCOPED_TRACE(thread_ends ? "thread ends" : "release on the idle thread");
    std::atomic<bool> destroyed{false};
    Cell cell(std::make_shared<const Value>(1, [&] { destroyed = true; }));
    // The optional lets the test end the reader thread exactly when it wants.
    std::optional<ReaderThread> idle(std::in_place);
    idle->Run([&] { EXPECT_EQ(cell.Read()->number, 1); });
    cell.Store(Make(2));
    // Value 1 survives the Store only because the idle thread still caches it.
    EXPECT_FALSE(destroyed);  // the idle thread's copy
    if (thread_ends) {
      idle.reset();
    } else {
      // Calling ReleaseStaleSnapshots on the idle thread itself drops that thread's outdated copy.
      idle->Run([] { ReleaseStaleSnapshots(); });
    }
    EXPECT_TRUE(destroyed);
  }
}

TEST(SnapshotCell, ReleasingWithoutAPublicationKeepsTheCopy) {
  Cell cell(Make(1));
  const Value* first = cell.Read().get();
  // Nothing was stored since the read, so releasing is expected to keep the copy: the same pointer
  // comes back.
  ReleaseStaleSnapshots();
  ReleaseStaleSnapshots();
  EXPECT_EQ(cell.Read().get(), first);
}

TEST(SnapshotCell, MoreCellsThanOneThreadCachesStillReadTheirOwnSnapshots) {
  std::vector<std::unique_ptr<Cell>> cells;
  for (int i = 0; i < 20; ++i)
    cells.push_back(std::make_unique<Cell>(Make(i)));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      // Every third cell is replaced in round 1. For example, cell 3 reads 3 in round 0 and 103 in
      // rounds 1 and 2, while cell 4 reads 4 throughout.
      if (round == 1 && i % 3 == 0) cells[i]->Store(Make(100 + i));
      const int expected = round >= 1 && i % 3 == 0 ? 100 + i : i;
      EXPECT_EQ(cells[i]->Read()->number, expected) << "cell " << i << " round " << round;
    }
  }
}

TEST(SnapshotCell, ACellMadeWhereAnEarlierOneLivedReadsItsOwnSnapshot) {
  std::optional<Cell> cell;
  cell.emplace(Make(1));
  // The test asserts that the new cell reuses this address, so a per-thread cache keyed on the
  // cell must still yield 2, not the old 1.
  const void* address = &*cell;
  EXPECT_EQ(cell->Read()->number, 1);
  cell.reset();
  cell.emplace(Make(2));
  ASSERT_EQ(&*cell, address);
  EXPECT_EQ(cell->Read()->number, 2);
}

TEST(SnapshotCell, UpdatesFromSeveralWritersAreNotLost) {
  Cell cell(Make(0));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Four writers each apply 500 increments through Update. A final value of 2000 shows that
        // no read-modify-write was overwritten by another.
        cell.Update(
            [](const std::shared_ptr<const Value>& current) { return Make(current->number + 1); });
      }
    });
  }
  for (std::thread& writer : writers)
    writer.join();
  EXPECT_EQ(cell.Read()->number, 2000);
}

TEST(SnapshotCell, ConcurrentReadersSeeWholeSnapshotsThatNeverGoBack) {
  Cell cell(Make(0));
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto value = cell.Read();
        // A number that differs from its copy would mean a torn snapshot; a number below the last
        // one read would mean a step backwards.
        if (value->number != value->copy || value->number < last) ++faults;
        last = value->number;
        // Readers release stale copies now and then, so releasing is exercised while the writer
        // keeps storing.
        if (last % 7 == 0) ReleaseStaleSnapshots();
      }
    });
  }
  for (int n = 1; n <= 2000; ++n)
    cell.Store(Make(n));
  stop = true;
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(faults.load(), 0);
}

TEST(SnapshotCell, ASnapshotReleasedAsItsThreadEndsMayStillReadCells) {
  Cell inner(Make(7));
  std::atomic<int> read_while_released{0};
  // Outer's first value reads inner from its destructor, which runs while the reader thread is
  // exiting.
  Cell outer(std::make_shared<const Value>(1, [&] { read_while_released = inner.Read()->number; }));
  std::optional<ReaderThread> reader(std::in_place);
  reader->Run([&] {
    EXPECT_EQ(inner.Read()->number, 7);
    EXPECT_EQ(outer.Read()->number, 1);
  });
  outer.Store(Make(2));
  // Still 0, because the reader thread's cache holds the last reference to value 1.
  EXPECT_EQ(read_while_released.load(), 0);  // the reader's cache holds the last reference
  reader.reset();
  // 7 shows that a cell can be read from a destructor run during thread-exit release.
  EXPECT_EQ(read_while_released.load(), 7);
}

}  // namespace
}  // namespace tallwick::platform::concurrency
