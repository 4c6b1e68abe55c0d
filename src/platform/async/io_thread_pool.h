#pragma once

// The data plane's threads: N threads, each running its own io_context. A connection is accepted
// and served on one thread for its whole life, so per-thread state needs no lock.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/io_thread.h"

namespace tallwick::platform::async {

struct IoThreadPoolOptions {
  // 0 means one thread per CPU this process may run on.
  std::size_t threads = 0;
  // Pins thread i to the i-th CPU of the process's CPU set.
  bool pin_to_cpus = false;
  // Threads are named <prefix>-<index>.
  std::string name_prefix = "io";
  std::function<void(std::exception_ptr)> on_unhandled_exception;
};

class IoThreadPool {
 public:
  explicit IoThreadPool(IoThreadPoolOptions options = {});
  IoThreadPool(const IoThreadPool&) = delete;
  IoThreadPool& operator=(const IoThreadPool&) = delete;
  ~IoThreadPool();

  // The number of CPUs in this process's affinity mask (at least 1).
  static std::size_t DefaultThreadCount() noexcept;

  std::size_t Size() const noexcept { return threads_.size(); }
  boost::asio::io_context& Context(std::size_t index);
  IoThread& Thread(std::size_t index);

  void Start();
  void Stop() noexcept;
  void Join();

 private:
  std::vector<std::unique_ptr<IoThread>> threads_;
};

}  // namespace tallwick::platform::async
