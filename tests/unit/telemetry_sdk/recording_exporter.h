#pragma once

// An in-memory exporter for the SDK's tests: keeps every batch it is given, can hold exports
// back (an exporter stuck on a peer that does not answer, deaf to cancellation), and lets the
// test wait for what it expects.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/telemetry/exporter.h"

namespace tallwick::platform::telemetry::sdk::testing {

using namespace std::chrono_literals;

template <typename Data>
struct ExportRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<Data>> batches;
  std::vector<Resource> resources;
  std::vector<async::CancellationToken> tokens;
  // "export" and "shutdown", in the order they happened.
  std::vector<std::string> events;
  int started = 0;
  // While set, every export waits (whatever its cancellation says) until it is cleared.
  std::atomic<bool> hold{false};

  // Waits up to `limit` for `condition` (called under the mutex).
  bool WaitUntil(const std::function<bool(const ExportRecord&)>& condition,
                 std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return condition(*this); });
  }

  std::vector<Data> All() {
    std::lock_guard lock(mutex);
    std::vector<Data> all;
    for (const auto& batch : batches)
      all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }

  std::size_t ExportedCount() const {
    std::size_t count = 0;
    for (const auto& batch : batches)
      count += batch.size();
    return count;
  }
};

template <typename Data>
class RecordingExporter final : public Exporter<Data> {
 public:
  explicit RecordingExporter(std::shared_ptr<ExportRecord<Data>> record)
      : record_(std::move(record)) {}

  boost::asio::awaitable<ExportResult> ExportAsync(const Resource& resource,
                                                   std::span<const Data> batch,
                                                   async::CancellationToken cancel) override {
    {
      std::lock_guard lock(record_->mutex);
      ++record_->started;
      record_->tokens.push_back(cancel);
    }
    record_->changed.notify_all();
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    while (record_->hold.load()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    {
      std::lock_guard lock(record_->mutex);
      record_->batches.emplace_back(batch.begin(), batch.end());
      record_->resources.push_back(resource);
      record_->events.push_back("export");
    }
    record_->changed.notify_all();
    co_return ExportResult::kSuccess;
  }

  void Shutdown() noexcept override {
    {
      std::lock_guard lock(record_->mutex);
      record_->events.push_back("shutdown");
    }
    record_->changed.notify_all();
  }

 private:
  std::shared_ptr<ExportRecord<Data>> record_;
};

template <typename Data>
std::unique_ptr<Exporter<Data>> MakeExporter(const std::shared_ptr<ExportRecord<Data>>& record) {
  return std::make_unique<RecordingExporter<Data>>(record);
}

}  // namespace tallwick::platform::telemetry::sdk::testing
