/*
 * Runs one coroutine on one IoThread. It waits for the interval, a wake, a flush or a shut-down,
 * then calls the cycle and answers any flush or shut-down promise with the result. Other threads
 * reach the loop only by posting to its context, so the loop's own fields change on its thread
 * alone. Each export runs as a separate coroutine. The loop watches it through a shared
 * ExportState timer: the loop sets that timer to the nearer of the export's deadline and the
 * shut-down deadline, and the export cancels it when it finishes.
 */
#include "platform/telemetry/sdk/export_loop.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>
#include <vector>

#include "platform/async/io_thread.h"

namespace tallwick::platform::telemetry::sdk {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// With as_tuple, a cancelled timer resumes with an error code in a tuple instead of throwing, so
// cancel() can serve as a plain wake-up.
constexpr auto kWait = asio::as_tuple(asio::use_awaitable);

// One export in flight. Shared by the loop, which waits on the timer, and the export coroutine,
// which outlives the wait when the exporter does not honour its cancellation.
struct ExportState {
  explicit ExportState(asio::io_context& context) : timer(context) {}

  asio::steady_timer timer;
  async::CancellationSource cancel;
  bool done = false;
  // Starts as failure, so a state read before the export finishes never reports success.
  ExportResult result = ExportResult::kFailure;
};

// Any exception from the exporter counts as failure. Cancelling the timer afterwards resumes
// Export's wait at once rather than at the deadline. The shared_ptr keeps the state alive after
// Export has stopped waiting.
asio::awaitable<void> RunExport(std::shared_ptr<ExportState> state, ExportLoop::ExportCall call) {
  ExportResult result = ExportResult::kFailure;
  try {
    result = co_await call(state->cancel.Token());
  } catch (...) {
    result = ExportResult::kFailure;
  }
  state->result = result;
  state->done = true;
  state->timer.cancel();
}

using Completion = std::shared_ptr<std::promise<bool>>;

// How long a shut-down waits beyond its deadline for the loop to cancel a late export.
constexpr std::chrono::milliseconds kCancelGrace{100};

async::IoThreadOptions ThreadOptions(std::string name) {
  async::IoThreadOptions options;
  options.name = std::move(name);
  return options;
}

// Waits for a cycle the loop completes; a loop destroyed first breaks the promise (false).
bool WaitFor(std::future<bool>& future, Clock::time_point deadline) {
  // If the future is not ready by the deadline, this returns false without waiting. The cycle
  // keeps running and sets its promise later.
  if (future.wait_until(deadline) != std::future_status::ready) return false;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace

struct ExportLoop::Impl {
  Impl(std::string thread_name, std::chrono::milliseconds interval_, Cycle cycle_, Ready ready_)
      : thread(ThreadOptions(std::move(thread_name))),
        wait_timer(thread.Context()),
        interval(interval_),
        cycle(std::move(cycle_)),
        ready(std::move(ready_)) {}

  // Flush and Shutdown use this to avoid waiting on the loop's own thread, which is the thread
  // that must answer them.
  bool OnOwnThread() const noexcept { return thread.Id() == std::this_thread::get_id(); }

  asio::awaitable<void> Run() {
    for (;;) {
      // The wait is skipped when stopping, when a flush is pending or when a full batch is ready.
      // Each of these also cancels wait_timer to end a wait already under way.
      if (!stopping && flush_waiters.empty() && !ready()) {
        wait_timer.expires_after(interval);
        co_await wait_timer.async_wait(kWait);
      }
      // Only flushes queued before this cycle are answered by it. Ones posted while it runs stay
      // in flush_waiters for the next pass. clear() leaves the moved-from vector known to be
      // empty.
      std::vector<Completion> waiters = std::move(flush_waiters);
      flush_waiters.clear();
      const bool everything = stopping || !waiters.empty();
      bool ok = false;
      try {
        ok = co_await cycle(everything);
      } catch (...) {
        ok = false;
      }
      for (const Completion& waiter : waiters)
        waiter->set_value(ok);
      // Flushes queued during the last cycle get false here rather than a promise that never
      // resolves.
      if (stopping) {
        for (const Completion& waiter : flush_waiters)
          waiter->set_value(false);
        flush_waiters.clear();
        if (shutdown_done) shutdown_done->set_value(ok);
        co_return;
      }
    }
  }

  asio::awaitable<bool> Export(ExportCall call, std::chrono::milliseconds timeout) {
    // Once the shut-down deadline has passed, no new export starts.
    if (DeadlinePassed()) co_return false;
    auto state = std::make_shared<ExportState>(thread.Context());
    const Clock::time_point deadline = Clock::now() + timeout;
    asio::co_spawn(thread.Context(), RunExport(state, std::move(call)), asio::detached);
    while (!state->done) {
      // Example: an export with a 30000 ms time-out that starts 1 s before the shut-down deadline
      // is given up after 1 s.
      const Clock::time_point limit = std::min(deadline, stop_deadline);
      if (Clock::now() >= limit) {
        try {
          // The export is only asked to stop; its coroutine keeps running on its own with the
          // shared state while the loop moves on.
          state->cancel.Cancel();
        } catch (...) {
        }
        break;
      }
      state->timer.expires_at(limit);
      // Lets Shutdown's post cancel this timer, so the loop recomputes its limit with the new
      // stop_deadline.
      current_export = state.get();
      co_await state->timer.async_wait(kWait);
      current_export = nullptr;
    }
    // An abandoned export reports false, whatever it later returns.
    co_return state->done && state->result == ExportResult::kSuccess;
  }

  // stop_deadline stays at time_point::max until Shutdown sets it, so this is false before a
  // shut-down.
  bool DeadlinePassed() const noexcept { return stopping && Clock::now() >= stop_deadline; }

  // The thread first: its context outlives the timers and the coroutines parked on them.
  async::IoThread thread;
  asio::steady_timer wait_timer;
  const std::chrono::milliseconds interval;
  const Cycle cycle;
  const Ready ready;

  // Touched on the loop's thread only.
  std::vector<Completion> flush_waiters;
  // Set in the same post that sets stopping, and answered after the last cycle.
  Completion shutdown_done;
  bool stopping = false;
  Clock::time_point stop_deadline = Clock::time_point::max();
  // Points at the state of the export the loop is waiting for, and is null between waits.
  ExportState* current_export = nullptr;

  // Lets Wake post at most once until the loop thread has handled the request.
  std::atomic<bool> wake_pending{false};
  std::atomic<bool> shutdown_requested{false};
};

ExportLoop::ExportLoop(std::string thread_name, std::chrono::milliseconds interval, Cycle cycle,
                       Ready ready)
    : impl_(std::make_unique<Impl>(std::move(thread_name), interval, std::move(cycle),
                                   std::move(ready))) {
  // Spawned before Start, so the loop is queued before the thread begins running the context.
  asio::co_spawn(impl_->thread.Context(), impl_->Run(), asio::detached);
  impl_->thread.Start();
}

ExportLoop::~ExportLoop() {
  // Destroys the context together with any coroutine still parked on it, abandoned exports
  // included.
  impl_->thread.Stop();
  impl_->thread.Join();
}

void ExportLoop::Wake() noexcept {
  // Only the caller that flips the flag from false posts. The loop clears it before checking
  // ready, so a wake after that point posts again.
  if (impl_->wake_pending.exchange(true, std::memory_order_acq_rel)) return;
  Impl* impl = impl_.get();
  try {
    asio::post(impl->thread.Context(), [impl] {
      impl->wake_pending.store(false, std::memory_order_release);
      // ready is checked again on the loop thread: the batch may have been taken since the wake.
      if (impl->ready()) impl->wait_timer.cancel();
    });
  } catch (...) {
    // If the post failed, the flag is reset so a later Wake can try again.
    impl->wake_pending.store(false, std::memory_order_release);
  }
}

bool ExportLoop::Flush(std::chrono::milliseconds timeout) {
  // A flush from the loop's own thread would wait on a future that only that thread can set.
  if (IsShutDown() || impl_->OnOwnThread()) return false;
  const Clock::time_point deadline = Clock::now() + timeout;
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> future = done->get_future();
  Impl* impl = impl_.get();
  asio::post(impl->thread.Context(), [impl, done] {
    // A flush that reaches the loop after shut-down began is refused at once.
    if (impl->stopping) {
      done->set_value(false);
      return;
    }
    impl->flush_waiters.push_back(done);
    // Ends the interval wait so the cycle runs now. If a cycle is already running, the next pass
    // serves this waiter.
    impl->wait_timer.cancel();
  });
  return WaitFor(future, deadline);
}

bool ExportLoop::Shutdown(std::chrono::milliseconds timeout) {
  // Only the first caller goes on; every later call returns false without waiting.
  if (impl_->shutdown_requested.exchange(true)) return false;
  const Clock::time_point deadline = Clock::now() + timeout;
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> future = done->get_future();
  Impl* impl = impl_.get();
  // The deadline is taken on the caller's thread, so time spent queued in the post counts against
  // it.
  asio::post(impl->thread.Context(), [impl, done, deadline] {
    impl->stopping = true;
    impl->stop_deadline = deadline;
    impl->shutdown_done = done;
    impl->wait_timer.cancel();
    // Wakes the current export's wait so it is re-bounded by the shut-down deadline.
    if (impl->current_export != nullptr) impl->current_export->timer.cancel();
  });
  // The loop cancels what is still running at the deadline and then reports: give it a moment
  // to do so before stopping its thread.
  const bool ok = !impl->OnOwnThread() && WaitFor(future, deadline + kCancelGrace);
  // The thread is stopped and joined even if the wait timed out, which abandons any export still
  // running.
  impl->thread.Stop();
  impl->thread.Join();
  return ok;
}

bool ExportLoop::IsShutDown() const noexcept {
  return impl_->shutdown_requested.load(std::memory_order_acquire);
}

asio::awaitable<bool> ExportLoop::Export(ExportCall call, std::chrono::milliseconds timeout) {
  return impl_->Export(std::move(call), timeout);
}

bool ExportLoop::DeadlinePassed() const noexcept {
  return impl_->DeadlinePassed();
}

}  // namespace tallwick::platform::telemetry::sdk
