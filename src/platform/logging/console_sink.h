#pragma once

// The console sink: writes records as text lines (console_format.h) to stdout, or to any
// LogOutput, from one background thread.
//
// A logging thread only enqueues the rendered record; it never waits for the output. The queue
// is bounded (64 Ki records by default): when it is full a record is dropped and counted, and once
// the writer has caught up it writes "<n> log records dropped" as a warning of its own category.
// The writer formats as many queued records as fit in one batch (64 KiB by default) and hands the
// batch to the output in one call, which for a descriptor is one write(2).
//
// A Critical record is the exception: its thread waits, up to critical_flush_timeout, until the
// record has been written, because the process may exit right after logging it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/logging/bounded_queue.h"
#include "platform/logging/log_output.h"
#include "platform/logging/log_sink.h"

namespace tallwick::platform::logging {

struct ConsoleSinkOptions {
  std::size_t queue_capacity = 64 * 1024;  // records; rounded up to a power of two
  std::size_t batch_bytes = 64 * 1024;     // the writer's batch is cut once it holds this much
  std::chrono::milliseconds critical_flush_timeout{2000};
};

class ConsoleSink final : public LogSink {
 public:
  // The category of the sink's own lines.
  static constexpr std::string_view kCategory = "Tallwick.Platform.Logging.ConsoleSink";

  explicit ConsoleSink(std::unique_ptr<LogOutput> output = std::make_unique<FdLogOutput>(),
                       ConsoleSinkOptions options = {});
  // Shuts down.
  ~ConsoleSink() override;
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;

  void Write(std::shared_ptr<const LogRecord> record) override;
  // Waits until every record enqueued before the call has been written.
  void Flush() override;
  // As Flush, giving up after timeout; false then.
  bool FlushFor(std::chrono::milliseconds timeout);
  // Writes what is queued and stops the writer. Records that arrive later are written on the
  // calling thread.
  void Shutdown() override;

  // Records dropped because the queue was full, since the sink was made.
  std::uint64_t DroppedCount() const noexcept {
    return dropped_total_.load(std::memory_order_relaxed);
  }

 private:
  void Run();
  bool WriteBatch(std::string& batch);
  void AppendDropNotice(std::string& batch);
  void WaitForWork();
  void WakeWriter();
  bool WaitForWritten(std::size_t target, std::chrono::steady_clock::time_point deadline);
  void WriteNow(const LogRecord& record);

  const ConsoleSinkOptions options_;
  const std::unique_ptr<LogOutput> output_;
  BoundedMpscQueue<std::shared_ptr<const LogRecord>> queue_;

  std::atomic<std::uint64_t> dropped_pending_{0};
  std::atomic<std::uint64_t> dropped_total_{0};

  // The writer sleeps on wake_ while sleeping_ is set; a producer that finds it set clears it
  // and signals.
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_requested_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;

  // How many records have been handed to the output; Flush waits on it.
  std::mutex written_mutex_;
  std::condition_variable written_changed_;
  std::size_t written_ = 0;

  std::mutex output_mutex_;  // one writer of the output at a time
  std::mutex shutdown_mutex_;
  std::atomic<bool> stopped_{false};
  std::thread writer_;
};

}  // namespace tallwick::platform::logging
