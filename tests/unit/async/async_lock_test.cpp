/*
 * Checks AsyncLock's queueing on a single-threaded io_context: coroutines spawned in order each
 * await AcquireAsync and keep the returned Releaser until their body ends, and the events they
 * record show who held the slot and when. In both tests the slot passes on only once the holder's
 * Releaser leaves scope, so a holder's "out" event comes before the next holder's "in".
 */
#include "platform/async/async_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"

namespace tallwick::platform::async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncLock, WaitersTakeTheSlotInArrivalOrderOneAtATime) {
  boost::asio::io_context io{1};
  AsyncLock lock;
  std::vector<std::string> events;
  auto holder = [&](std::string name) -> boost::asio::awaitable<void> {
    // Held until this Releaser is destroyed at the end of the coroutine, after "out", so the 5 ms
    // delay lets the others queue without getting in.
    const AsyncLock::Releaser held = co_await lock.AcquireAsync({});
    events.push_back(name + " in");
    co_await DelayAsync(5ms, {});
    events.push_back(name + " out");
  };
  // Spawned in this order, so a, b and c reach AcquireAsync in that order; io.run returns once all
  // three have finished.
  for (const char* name : {"a", "b", "c"})
    boost::asio::co_spawn(io, holder(name), boost::asio::detached);
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
}

TEST(AsyncLock, CancelledWaiterLeavesTheQueueAndTheNextOneGetsTheSlot) {
  boost::asio::io_context io{1};
  AsyncLock lock;
  CancellationSource cancel_b;
  std::vector<std::string> events;
  auto first = [&]() -> boost::asio::awaitable<void> {
    const AsyncLock::Releaser held = co_await lock.AcquireAsync({});
    co_await DelayAsync(20ms, {});
    cancel_b.Cancel();  // while b waits
    co_await DelayAsync(20ms, {});
    events.push_back("a out");
  };
  auto second = [&]() -> boost::asio::awaitable<void> {
    try {
      // The cancel at 20 ms makes this throw OperationCanceledError while a still holds the slot,
      // so b never holds it.
      const AsyncLock::Releaser held = co_await lock.AcquireAsync(cancel_b.Token());
      events.push_back("b in");
    } catch (const OperationCanceledError&) {
      events.push_back("b cancelled");
    }
  };
  auto third = [&]() -> boost::asio::awaitable<void> {
    const AsyncLock::Releaser held = co_await lock.AcquireAsync({});
    events.push_back("c in");
  };
  boost::asio::co_spawn(io, first(), boost::asio::detached);
  boost::asio::co_spawn(io, second(), boost::asio::detached);
  boost::asio::co_spawn(io, third(), boost::asio::detached);
  io.run();
  // Trace: a holds the slot from 0 to about 40 ms, b is cancelled at 20 ms, "a out" comes at 40
  // ms, then a's Releaser goes and c, the only waiter left, gets in.
  EXPECT_EQ(events, (std::vector<std::string>{"b cancelled", "a out", "c in"}));
}

}  // namespace
}  // namespace tallwick::platform::async
