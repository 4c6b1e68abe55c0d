#pragma once

// The console sink: writes records as text lines (console_format.h) to stdout, or to any
// LogOutput, through one background writer thread.
//
// The logging thread formats the record's line straight into the room it claims in a bounded
// lock-free ring (1 MiB by default); it never waits for the output, and nothing it allocates is
// freed on another thread. A record with exception lines, a critical one or one too long for the
// ring is first formatted into a buffer of the thread's own. When the ring is full the line is
// dropped and counted; once the writer has caught up it writes "<n> log records dropped" as a
// warning of its own category. The writer hands runs of lines to the output straight from the ring,
// which for a descriptor is one writev(2) per run.
//
// After a run the writer naps (1 ms by default) to let the next run gather, so a steady stream
// costs the logging threads no system calls; only after a nap that brought nothing does it sleep
// until the next line wakes it. Lines thus reach the output within about a nap's time.
//
// A Critical record is the exception: its thread waits, up to critical_flush_timeout, until the
// line has been written, because the process may exit right after logging it.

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
#include <vector>

#include "platform/logging/log_output.h"
#include "platform/logging/log_sink.h"
#include "platform/logging/text_ring.h"

namespace tallwick::platform::logging {

struct ConsoleSinkOptions {
  // The ring; rounded up to a power of two. Producers write each line into the ring's next room,
  // so the whole ring passes through the cache; 1 MiB stays there, and still holds about 25 ms of
  // a busy worker's access log (two lines per request at 40,000 requests/s) should the output
  // stall. Lines that find no room are dropped, and a notice tells how many.
  std::size_t buffer_bytes = 1024 * 1024;
  std::size_t batch_bytes = 256 * 1024;  // the most the writer hands on at once
  std::chrono::microseconds nap{1000};   // the writer's pause after a batch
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
  // Waits until every line accepted before the call has been written.
  void Flush() override;
  // As Flush, giving up after timeout; false then.
  bool FlushFor(std::chrono::milliseconds timeout);
  // Writes what is buffered and stops the writer. Later records are written on the calling
  // thread.
  void Shutdown() override;

  // Records dropped because the ring was full, since the sink was made.
  std::uint64_t DroppedCount() const noexcept {
    return dropped_total_.load(std::memory_order_relaxed);
  }

 private:
  struct BatchResult {
    std::size_t bytes = 0;
    bool drained = false;  // the ring was empty when the batch was cut
  };

  void Run();
  BatchResult WriteBatch();
  void Nap();
  void Sleep();
  void WakeSleepingWriter();
  void WakeWriterIfAsleep();
  void CountDropped() noexcept;
  void WakeWriterNow();
  bool WaitForWritten(std::uint64_t target, std::chrono::steady_clock::time_point deadline);
  void WriteNow(std::string_view line);

  const ConsoleSinkOptions options_;
  const std::unique_ptr<LogOutput> output_;
  TextRing ring_;
  // Views of one batch's lines and a drop notice, made once: a batch of a line or two must not
  // clear room for a thousand views each time. Only the ring's consumer (one at a time) uses them.
  std::vector<std::string_view> batch_pieces_;

  std::atomic<std::uint64_t> dropped_pending_{0};
  std::atomic<std::uint64_t> dropped_total_{0};

  // The writer waits on wake_. While it sleeps (rather than naps) sleeping_ is set, and a
  // producer that finds it set clears it and signals. Flush and Shutdown end a nap too, through
  // wake_requested_.
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_requested_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool wake_requested_ = false;  // guarded by wake_mutex_

  // The ring position up to which lines have been handed to the output; Flush waits on it.
  std::mutex written_mutex_;
  std::condition_variable written_changed_;
  std::uint64_t written_ = 0;

  std::mutex output_mutex_;  // one writer of the output at a time
  std::mutex shutdown_mutex_;
  std::atomic<bool> stopped_{false};
  std::thread writer_;
};

}  // namespace tallwick::platform::logging
