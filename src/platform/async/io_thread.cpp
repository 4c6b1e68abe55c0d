#include "platform/async/io_thread.h"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/concurrency/snapshot_cell.h"
#include "platform/core/errors.h"

namespace tallwick::platform::async {

namespace {

// How long a snapshot replaced by a publication may live on in the cache of a thread that has
// stopped reading it.
constexpr std::chrono::seconds kStaleSnapshotRelease{1};

void ReportToStderr(const std::string& thread_name, std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unhandled exception on thread %s: %s\n", thread_name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "Unhandled exception on thread %s\n", thread_name.c_str());
  }
}

void ConfigureCurrentThread(const IoThreadOptions& options) {
  const std::string name = options.name.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  if (options.cpu && *options.cpu >= 0 && *options.cpu < CPU_SETSIZE) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(*options.cpu), &set);
    // A CPU outside the allowed set is refused; the thread then runs unpinned.
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }
}

}  // namespace

struct IoThread::Impl {
  explicit Impl(IoThreadOptions o) : options(std::move(o)), work(context.get_executor()) {}

  void Run() {
    ConfigureCurrentThread(options);
    ScheduleRelease();
    for (;;) {
      try {
        context.run();
        return;
      } catch (...) {
        if (options.on_unhandled_exception) {
          options.on_unhandled_exception(std::current_exception());
        } else {
          ReportToStderr(options.name, std::current_exception());
        }
      }
    }
  }

  void ScheduleRelease() {
    release_timer.expires_after(kStaleSnapshotRelease);
    release_timer.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      concurrency::ReleaseStaleSnapshots();
      ScheduleRelease();
    });
  }

  IoThreadOptions options;
  // One thread runs this context and is the only one that touches its sockets and descriptors:
  // the reactor takes no lock per descriptor operation. Other threads post to the context (its
  // queue and its timers stay locked).
  boost::asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  boost::asio::steady_timer release_timer{context};
  std::thread thread;
  bool started = false;
};

IoThread::IoThread(IoThreadOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

IoThread::~IoThread() {
  Stop();
  Join();
}

boost::asio::io_context& IoThread::Context() noexcept {
  return impl_->context;
}

void IoThread::Start() {
  if (impl_->started) throw InvalidOperationError("The I/O thread was already started.");
  impl_->started = true;
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

void IoThread::Stop() noexcept {
  impl_->context.stop();
}

void IoThread::Join() {
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

std::thread::id IoThread::Id() const noexcept {
  return impl_->thread.get_id();
}

}  // namespace tallwick::platform::async
