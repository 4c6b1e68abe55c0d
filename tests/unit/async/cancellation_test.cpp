/*
 * Tests for cancellation sources, tokens and registrations. Each test registers callbacks through
 * a source's token, then cancels, disposes, moves or links, and checks which callbacks ran, how
 * often, in what order and on which thread. Registrations are kept in named variables throughout,
 * because the tests expect a destroyed or disposed registration to keep its callback from running.
 * The threaded tests use promises and atomics to hold a callback mid-run while another thread
 * acts, so each check happens at a known moment.
 */
#include "platform/async/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/errors.h"

namespace tallwick::platform::async {
namespace {

TEST(Cancellation, CallbacksRunOnceInRegistrationOrderOnTheCancellingThread) {
  CancellationSource source;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<CancellationRegistration> registrations;
  // The registrations go into a vector so that each stays alive until Cancel, since a dropped one
  // would not fire.
  for (int i = 0; i < 3; ++i) {
    registrations.push_back(source.Token().Register([&order, &threads, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
  }
  // Cancel runs on a separate thread so the recorded thread ids can show where the callbacks ran.
  std::thread canceller([&] { source.Cancel(); });
  // The id must be read before join, because a joined std::thread reports a default-constructed
  // id.
  const auto canceller_id = canceller.get_id();
  canceller.join();
  // A second Cancel is expected to do nothing: order must still be exactly {0, 1, 2}, with no
  // repeats.
  source.Cancel();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (const auto& id : threads)
    EXPECT_EQ(id, canceller_id);
  EXPECT_TRUE(source.IsCancellationRequested());
  EXPECT_TRUE(source.Token().IsCancellationRequested());
}

TEST(Cancellation, RegisteringOnACancelledTokenRunsTheCallbackAtOnce) {
  CancellationSource source;
  source.Cancel();
  int runs = 0;
  // The token is already cancelled, so the callback is expected to run inside Register itself.
  auto registration = source.Token().Register([&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
  // Disposing after the callback has already run must not run it again.
  registration.Dispose();
  EXPECT_EQ(runs, 1);
}

TEST(Cancellation, DisposedRegistrationDoesNotRun) {
  CancellationSource source;
  int kept = 0;
  int dropped = 0;
  auto keep = source.Token().Register([&kept] { ++kept; });
  {
    // This registration is destroyed at the closing brace, before Cancel.
    auto drop = source.Token().Register([&dropped] { ++dropped; });
  }
  auto moved_from = source.Token().Register([&dropped] { ++dropped; });
  // Moving, then assigning an empty registration over the target, is expected to unregister the
  // moved callback. Together with the scoped one, this is why dropped must stay 0.
  auto moved_to = std::move(moved_from);
  moved_to = CancellationRegistration{};
  source.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(Cancellation, ThrowIfCancellationRequestedAndTheNeverCancelledToken) {
  CancellationSource source;
  EXPECT_NO_THROW(source.Token().ThrowIfCancellationRequested());
  source.Cancel();
  EXPECT_THROW(source.Token().ThrowIfCancellationRequested(), OperationCanceledError);

  // CancellationToken::None() cannot be cancelled, so Register on it is expected never to call the
  // callback.
  const CancellationToken none = CancellationToken::None();
  EXPECT_FALSE(none.CanBeCanceled());
  EXPECT_FALSE(none.IsCancellationRequested());
  bool ran = false;
  auto registration = none.Register([&ran] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Cancellation, AThrowingCallbackDoesNotStopTheOthersAndIsRethrown) {
  CancellationSource source;
  std::vector<int> order;
  auto a = source.Token().Register([&order] { order.push_back(1); });
  auto b = source.Token().Register([] { throw std::runtime_error("first"); });
  auto c = source.Token().Register([] { throw std::runtime_error("second"); });
  auto d = source.Token().Register([&order] { order.push_back(4); });
  try {
    // All four callbacks are expected to run even though b and c throw. Cancel then rethrows only
    // the first exception, so "first" is caught, "second" is not seen, and order is {1, 4}.
    source.Cancel();
    FAIL() << "Cancel should rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "first");
  }
  EXPECT_EQ(order, (std::vector<int>{1, 4}));
}

TEST(Cancellation, DisposeWaitsForACallbackRunningOnAnotherThread) {
  CancellationSource source;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  // The callback signals entry, then blocks until release is set. This keeps it running on the
  // canceller thread while the disposer calls Dispose.
  auto registration = source.Token().Register([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread canceller([&] { source.Cancel(); });
  // The test waits until the callback is inside its body, so Dispose below races with a running
  // callback.
  entered.get_future().wait();

  std::atomic<bool> disposed{false};
  std::thread disposer([&] {
    registration.Dispose();
    disposed = true;
    // Dispose is expected to return only after the callback has returned, so finished must already
    // be true here.
    EXPECT_TRUE(finished.load());
  });
  // Give the disposer time to reach Dispose; it must stay blocked there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(disposed.load());
  // Releasing the callback lets it finish, which should in turn unblock the disposer.
  release.set_value();
  disposer.join();
  canceller.join();
  EXPECT_TRUE(disposed.load());
}

TEST(Cancellation, ACallbackMayDisposeItsOwnRegistration) {
  CancellationSource source;
  CancellationRegistration registration;
  int runs = 0;
  // Dispose from inside the callback, on the cancelling thread, must not wait for itself. The test
  // expects Cancel to return with the callback run once.
  registration = source.Token().Register([&] {
    ++runs;
    registration.Dispose();
  });
  source.Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Cancellation, LinkedSourceFollowsItsParentsButNotTheOtherWay) {
  CancellationSource parent_a;
  CancellationSource parent_b;
  // A linked source is expected to be cancelled when either of its parent tokens is.
  CancellationSource linked{parent_a.Token(), parent_b.Token()};
  bool linked_fired = false;
  auto registration = linked.Token().Register([&] { linked_fired = true; });

  CancellationSource alone{parent_a.Token()};
  // Cancelling a child source must not reach its parent.
  alone.Cancel();
  EXPECT_FALSE(parent_a.IsCancellationRequested());

  parent_b.Cancel();
  EXPECT_TRUE(linked.IsCancellationRequested());
  EXPECT_TRUE(linked_fired);

  // A source linked to an already-cancelled parent is expected to start out cancelled.
  CancellationSource late{parent_b.Token()};
  EXPECT_TRUE(late.IsCancellationRequested());
}

TEST(Cancellation, ADestroyedLinkedSourceNoLongerListensToItsParent) {
  CancellationSource parent;
  CancellationToken child_token;
  {
    // The child source is destroyed at the closing brace, while its token lives on in child_token.
    // After that, the parent's cancel must not reach the token.
    CancellationSource child{parent.Token()};
    child_token = child.Token();
  }
  parent.Cancel();
  EXPECT_FALSE(child_token.IsCancellationRequested());
}

// Registrations racing with Cancel: every callback runs exactly once, either inside Cancel or
// immediately inside Register.
TEST(Cancellation, RacingRegistrationsEachRunExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  CancellationSource source;
  std::atomic<int> runs{0};
  // The go flag releases all registering threads at about the time Cancel runs, so some
  // registrations land before Cancel and some after.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Each thread gets its own vector, so no vector is shared between threads. Keeping the
  // registrations stops them from being disposed.
  std::vector<std::vector<CancellationRegistration>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go)
        std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        kept[static_cast<std::size_t>(t)].push_back(
            source.Token().Register([&runs] { runs.fetch_add(1); }));
      }
    });
  }
  go = true;
  source.Cancel();
  for (auto& thread : threads)
    thread.join();
  // 4 threads x 500 registrations = 2000 runs, with no callback missed or run twice.
  EXPECT_EQ(runs.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace tallwick::platform::async
