/*
 * Checks the cancellation helpers, each test on its own io_context: WithCancellation runs an
 * awaitable under a CancellationSource token, WithTimeout bounds one by a duration, and DelayAsync
 * and WaitForCancellationAsync wait for time or for the token. The tests expect RunToCompletion to
 * drive a coroutine on the context and hand its exception to the caller, so each EXPECT_THROW sees
 * the error type the helper raised. Wherever kForever is awaited, a test only returns because a
 * helper ended the wait early.
 */
#include "platform/async/awaitable_cancellation.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "fixtures/coroutine_runner.h"
#include "platform/core/errors.h"

namespace tallwick::platform::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tallwick::testing::RunToCompletion;

// Long enough that a test only finishes if cancellation works.
constexpr auto kForever = std::chrono::hours(24);

// Waits d on a timer of the calling coroutine's executor, then returns value; with kForever it
// ends only if the wait is cancelled.
asio::awaitable<int> SleepThenReturn(std::chrono::steady_clock::duration d, int value) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(AwaitableCancellation, TokenCancelledFromAnotherThreadEndsATimerWait) {
  asio::io_context context;
  CancellationSource source;
  std::promise<void> waiting;
  auto coroutine = [&]() -> asio::awaitable<int> {
    // Signals just before suspending; the cancel may arrive before or after the timer starts.
    asio::post(context, [&] { waiting.set_value(); });
    co_return co_await WithCancellation(SleepThenReturn(kForever, 1), source.Token());
  };
  // Waits for the posted signal, so Cancel comes from another thread while the coroutine runs or
  // is about to suspend.
  std::thread canceller([&] {
    waiting.get_future().wait();
    source.Cancel();
  });
  EXPECT_THROW(RunToCompletion(context, coroutine()), OperationCanceledError);
  canceller.join();
}

TEST(AwaitableCancellation, AlreadyCancelledTokenThrowsWithoutStartingTheOperation) {
  asio::io_context context;
  CancellationSource source;
  // Cancelled before WithCancellation is called: the throw must come without the operation body
  // ever running, so started stays false.
  source.Cancel();
  bool started = false;
  auto operation = [&]() -> asio::awaitable<void> {
    started = true;
    co_return;
  };
  EXPECT_THROW(RunToCompletion(context, WithCancellation(operation(), source.Token())),
               OperationCanceledError);
  EXPECT_FALSE(started);
}

TEST(AwaitableCancellation, CompletedOperationReturnsItsValueAndLaterCancelIsHarmless) {
  asio::io_context context;
  CancellationSource source;
  EXPECT_EQ(RunToCompletion(context, WithCancellation(SleepThenReturn(0ms, 7), source.Token())), 7);
  // A Cancel after completion must leave no work behind: after restart, run() returns 0, the
  // number of handlers it ran.
  source.Cancel();
  context.restart();
  EXPECT_EQ(context.run(), 0u);
}

TEST(AwaitableCancellation, OtherErrorsOfTheOperationPassThrough) {
  asio::io_context context;
  CancellationSource source;
  auto failing = []() -> asio::awaitable<void> {
    throw InvalidOperationError("broken");
    co_return;
  };
  EXPECT_THROW(RunToCompletion(context, WithCancellation(failing(), source.Token())),
               InvalidOperationError);
}

TEST(AwaitableCancellation, TimeoutEndsASlowOperation) {
  asio::io_context context;
  try {
    // 1 ms against kForever, so the timer wins; the error must be TimeoutError with this fixed
    // message, and the second catch fails the test if a plain cancellation comes out instead.
    RunToCompletion(context, WithTimeout(SleepThenReturn(kForever, 1), 1ms));
    FAIL() << "expected a time-out";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "The operation timed out.");
  } catch (const OperationCanceledError&) {
    FAIL() << "a time-out is not a cancellation";
  }
}

TEST(AwaitableCancellation, TimeoutLetsAFastOperationFinish) {
  asio::io_context context;
  // The zero-delay operation ends first, so the kForever time-out never fires and the value 3
  // passes through.
  EXPECT_EQ(RunToCompletion(context, WithTimeout(SleepThenReturn(0ms, 3), kForever)), 3);
}

// An operation that fails before the time-out passes its own error on at once, not a time-out
// when the timer fires later.
TEST(AwaitableCancellation, TimeoutPassesAnEarlyFailureOnAtOnce) {
  asio::io_context context;
  auto failing = []() -> asio::awaitable<int> {
    throw InvalidOperationError("refused");
    co_return 0;
  };
  auto failing_void = []() -> asio::awaitable<void> {
    throw InvalidOperationError("refused");
    co_return;
  };
  EXPECT_THROW(RunToCompletion(context, WithTimeout(failing(), std::chrono::seconds(30))),
               InvalidOperationError);
  // Resets the context, which stopped when the first run ran out of work, so the second run
  // processes handlers again.
  context.restart();
  EXPECT_THROW(RunToCompletion(context, WithTimeout(failing_void(), std::chrono::seconds(30))),
               InvalidOperationError);
}

// The time-out cancels the enclosing coroutine; WithCancellation must pass that on to the
// operation it runs, or this never returns.
TEST(AwaitableCancellation, TimeoutReachesAnOperationInsideWithCancellation) {
  asio::io_context context;
  CancellationSource never;
  auto inner = WithCancellation(SleepThenReturn(kForever, 1), never.Token());
  EXPECT_THROW(RunToCompletion(context, WithTimeout(std::move(inner), 1ms)), TimeoutError);
  // The time-out reaches the inner operation through the enclosing coroutine's cancellation, not
  // through the token, so the source stays uncancelled.
  EXPECT_FALSE(never.IsCancellationRequested());
}

TEST(AwaitableCancellation, DelayEndsEarlyOnCancellationAndOtherwiseElapses) {
  asio::io_context context;
  CancellationSource source;
  // The posted Cancel may run before or after DelayAsync starts waiting; either way the delay must
  // end with OperationCanceledError, not after kForever.
  asio::post(context, [&] { source.Cancel(); });
  EXPECT_THROW(RunToCompletion(context, DelayAsync(kForever, source.Token())),
               OperationCanceledError);

  CancellationSource untouched;
  EXPECT_NO_THROW(RunToCompletion(context, DelayAsync(1ms, untouched.Token())));
}

TEST(AwaitableCancellation, WaitForCancellationCompletesWhenCancelled) {
  asio::io_context context;
  CancellationSource source;
  bool resumed = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await WaitForCancellationAsync(source.Token());
    resumed = true;
  };
  // The posted Cancel wakes the waiter, which completes normally instead of throwing, so resumed
  // becomes true.
  asio::post(context, [&] { source.Cancel(); });
  RunToCompletion(context, waiter());
  EXPECT_TRUE(resumed);
  // Already cancelled: returns at once.
  EXPECT_NO_THROW(RunToCompletion(context, WaitForCancellationAsync(source.Token())));
}

}  // namespace
}  // namespace tallwick::platform::async
