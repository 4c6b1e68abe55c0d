/*
 * Tests for IoThreadPool and IoThread. A pool created with a thread count owns one io_context and
 * one thread per slot. Start launches the threads, and Stop followed by Join shuts them down. Work
 * is posted to a context and reports back through a promise or future, so the test thread can see
 * which thread ran it. The other tests check that a handler exception does not stop a thread, that
 * the Asio, TLS and Beast pieces link and run, and that an idle pool thread drops a stale
 * SnapshotCell copy.
 */
#include "platform/async/io_thread_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/snapshot_cell.h"
#include "platform/core/errors.h"

namespace tallwick::platform::async {
namespace {

namespace asio = boost::asio;

TEST(IoThreadPool, EachContextRunsOnItsOwnThread) {
  IoThreadPoolOptions options;
  options.threads = 3;
  IoThreadPool pool(options);
  ASSERT_EQ(pool.Size(), 3u);
  pool.Start();

  std::vector<std::future<std::thread::id>> seen;
  for (std::size_t i = 0; i < pool.Size(); ++i) {
    auto promise = std::make_shared<std::promise<std::thread::id>>();
    seen.push_back(promise->get_future());
    // Each handler records the id of the thread that ran context i, for comparison with
    // pool.Thread(i).
    asio::post(pool.Context(i), [promise] { promise->set_value(std::this_thread::get_id()); });
  }
  std::set<std::thread::id> ids;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto id = seen[i].get();
    EXPECT_EQ(id, pool.Thread(i).Id());
    EXPECT_NE(id, std::this_thread::get_id());
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NE(&pool.Context(0), &pool.Context(1));
  // Valid indexes are 0 to Size() - 1, so 3 is out of range for 3 threads and is expected to throw
  // ArgumentError.
  EXPECT_THROW(pool.Context(3), ArgumentError);

  pool.Stop();
  pool.Join();
}

TEST(IoThreadPool, DefaultsToOneThreadPerAvailableCpu) {
  IoThreadPool pool;
  EXPECT_EQ(pool.Size(), IoThreadPool::DefaultThreadCount());
  EXPECT_GE(pool.Size(), 1u);
}

TEST(IoThread, KeepsRunningWhenIdleAndAfterAHandlerThrows) {
  std::promise<std::string> reported;
  IoThreadOptions options;
  options.name = "test-io";
  // An exception escaping a posted handler is expected to reach this callback, which passes its
  // message back through a promise.
  options.on_unhandled_exception = [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported.set_value(ex.what());
    }
  };
  IoThread thread(options);
  thread.Start();
  // Starting an already-started thread is expected to throw InvalidOperationError.
  EXPECT_THROW(thread.Start(), InvalidOperationError);

  asio::post(thread.Context(), [] { throw std::runtime_error("handler failed"); });
  EXPECT_EQ(reported.get_future().get(), "handler failed");

  std::promise<void> ran;
  // A second handler completing after the throwing one shows that the thread's loop survived the
  // exception.
  asio::post(thread.Context(), [&] { ran.set_value(); });
  ran.get_future().get();
  thread.Stop();
  thread.Join();
}

// The compiled Asio, SSL and Beast parts link: a coroutine with a timer on a pool thread, a TLS
// context, and a Beast function that lives in the compiled part.
TEST(IoThreadPool, CoroutinesTimersTlsAndBeastLinkFromTheSeparateCompilationUnit) {
  IoThreadPoolOptions options;
  options.threads = 1;
  IoThreadPool pool(options);
  pool.Start();
  auto done = asio::co_spawn(
      pool.Context(0),
      []() -> asio::awaitable<int> {
        // The timer uses the pool context's executor, so the wait completes on the pool thread.
        // The future resolves to 42 only if the timer fired.
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return 42;
      },
      asio::use_future);
  EXPECT_EQ(done.get(), 42);

  asio::ssl::context tls(asio::ssl::context::tls_server);
  EXPECT_NE(tls.native_handle(), nullptr);
  EXPECT_EQ(boost::beast::http::string_to_verb("PATCH"), boost::beast::http::verb::patch);
}

TEST(IoThreadPool, AnIdleThreadLetsGoOfSnapshotsReplacedAfterItsLastRead) {
  IoThreadPoolOptions options;
  options.threads = 1;
  IoThreadPool pool(options);
  pool.Start();
  auto first = std::make_shared<const int>(1);
  const std::weak_ptr<const int> watch = first;
  concurrency::SnapshotCell<const int> cell(std::move(first));
  // Reading on the pool thread leaves that thread's cached copy of the first value.
  asio::post(pool.Context(0), asio::use_future([&] { return *cell.Read(); })).get();
  // After the Store, the weak_ptr can expire only once the pool thread lets go of its cached copy,
  // because the cell no longer holds value 1.
  cell.Store(std::make_shared<const int>(2));
  // The thread reads nothing more; its cached copy goes within about a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop polls every 20 ms, giving up after 10 s so a failure does not hang the test.
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(watch.expired());
  pool.Stop();
  pool.Join();
}

}  // namespace
}  // namespace tallwick::platform::async
