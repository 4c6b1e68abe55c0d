/*
 * Builds a fixed set of IoThreads at construction. Each is named <prefix>-<index> and, when
 * pinning, gets a CPU from the process's affinity mask in turn. Start, Stop and Join forward to
 * every thread in index order.
 */
#include "platform/async/io_thread_pool.h"

#include <sched.h>

#include <thread>

#include "platform/core/errors.h"

namespace tallwick::platform::async {

namespace {

// The CPUs this process may run on, in ascending order.
std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the mask cannot be read the list stays empty and the pool's threads run unpinned.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(static_cast<std::size_t>(cpu), &set)) cpus.push_back(cpu);
    }
  }
  return cpus;
}

}  // namespace

std::size_t IoThreadPool::DefaultThreadCount() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // Used when the affinity mask is unreadable or empty. hardware_concurrency may report 0, hence
  // the floor of 1.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

IoThreadPool::IoThreadPool(IoThreadPoolOptions options) {
  const std::size_t count = options.threads > 0 ? options.threads : DefaultThreadCount();
  const std::vector<int> cpus = options.pin_to_cpus ? AllowedCpus() : std::vector<int>{};
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    IoThreadOptions thread_options;
    thread_options.name = options.name_prefix + "-" + std::to_string(i);
    // Wraps when threads outnumber CPUs: with 6 threads and allowed CPUs {2,3,5,7}, threads 4 and
    // 5 get CPUs 2 and 3.
    if (!cpus.empty()) thread_options.cpu = cpus[i % cpus.size()];
    thread_options.on_unhandled_exception = options.on_unhandled_exception;
    threads_.push_back(std::make_unique<IoThread>(std::move(thread_options)));
  }
}

IoThreadPool::~IoThreadPool() {
  // Every thread is told to stop before any is joined, so they wind down together rather than one
  // after another.
  Stop();
  Join();
}

boost::asio::io_context& IoThreadPool::Context(std::size_t index) {
  return Thread(index).Context();
}

IoThread& IoThreadPool::Thread(std::size_t index) {
  if (index >= threads_.size()) {
    throw ArgumentError("index",
                        "There are only " + std::to_string(threads_.size()) + " I/O threads.");
  }
  return *threads_[index];
}

void IoThreadPool::Start() {
  for (auto& thread : threads_)
    thread->Start();
}

void IoThreadPool::Stop() noexcept {
  for (auto& thread : threads_)
    thread->Stop();
}

void IoThreadPool::Join() {
  for (auto& thread : threads_)
    thread->Join();
}

}  // namespace tallwick::platform::async
