#include "platform/logging/console_sink.h"

#include <pthread.h>

#include <array>
#include <utility>

#include "platform/core/errors.h"
#include "platform/logging/console_format.h"
#include "platform/logging/invariant_text.h"

namespace tallwick::platform::logging {
namespace {

// A sleeping writer wakes up this often even when nobody signals it; a safety net only.
constexpr std::chrono::milliseconds kIdleWakeup{500};
// Lines per output call: the most one writev(2) takes.
constexpr std::size_t kMaxLinesPerBatch = 1024;
// A thread's line buffer is given back after a line longer than this.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

constexpr std::string_view kTruncated = "... (truncated)\n";

// Cuts a line that exceeds what the ring takes, on a character boundary, and says so.
void FitLine(std::string& line, std::size_t max_size) {
  if (line.size() <= max_size) return;
  std::size_t cut = max_size - kTruncated.size();
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
    --cut;
  line.resize(cut);
  line.append(kTruncated);
}

}  // namespace

ConsoleSink::ConsoleSink(std::unique_ptr<LogOutput> output, ConsoleSinkOptions options)
    : options_(options),
      output_(std::move(output)),
      ring_(options.buffer_bytes),
      batch_pieces_(kMaxLinesPerBatch + 1) {
  if (output_ == nullptr) throw ArgumentError("output");
  writer_ = std::thread([this] { Run(); });
}

ConsoleSink::~ConsoleSink() {
  Shutdown();
}

void ConsoleSink::Write(std::shared_ptr<const LogRecord> record) {
  if (record == nullptr) return;
  const bool critical = record->Level() >= LogLevel::Critical;
  // The common record, one line: written straight into the ring.
  if (!critical && record->Exceptions().empty() && !stopped_.load(std::memory_order_acquire)) {
    const std::size_t size = ConsoleLineSize(record->Category(), record->Message());
    if (size <= ring_.MaxTextSize()) {
      const bool pushed = ring_.TryPush(size, [&record](char* room) noexcept {
        WriteConsoleLine(room, record->Timestamp(), record->Level(), record->Category(),
                         record->Message());
      });
      if (pushed) {
        WakeWriterIfAsleep();
      } else {
        CountDropped();
      }
      return;
    }
  }

  thread_local std::string line;
  line.clear();
  AppendConsoleLines(line, *record);
  FitLine(line, ring_.MaxTextSize());

  if (stopped_.load(std::memory_order_acquire)) {
    WriteNow(line);
  } else if (ring_.TryPush(line)) {
    WakeWriterIfAsleep();
    if (critical) FlushFor(options_.critical_flush_timeout);
  } else if (critical) {
    WriteNow(line);  // too important to drop; out of order with the buffered lines
  } else {
    CountDropped();
  }
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}

void ConsoleSink::WakeWriterIfAsleep() {
  // Either the writer saw this line's claim before going to sleep (see Sleep), or this thread
  // sees that it sleeps.
  if (sleeping_.load(std::memory_order_seq_cst)) WakeSleepingWriter();
}

void ConsoleSink::CountDropped() noexcept {
  dropped_pending_.fetch_add(1, std::memory_order_relaxed);
  dropped_total_.fetch_add(1, std::memory_order_relaxed);
}

void ConsoleSink::Flush() {
  WaitForWritten(ring_.ReservedPosition(), std::chrono::steady_clock::time_point::max());
}

bool ConsoleSink::FlushFor(std::chrono::milliseconds timeout) {
  return WaitForWritten(ring_.ReservedPosition(), std::chrono::steady_clock::now() + timeout);
}

bool ConsoleSink::WaitForWritten(std::uint64_t target,
                                 std::chrono::steady_clock::time_point deadline) {
  WakeWriterNow();
  const auto done = [&] { return written_ >= target || stopped_.load(std::memory_order_relaxed); };
  std::unique_lock lock(written_mutex_);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    written_changed_.wait(lock, done);
    return true;
  }
  return written_changed_.wait_until(lock, deadline, done);
}

void ConsoleSink::Shutdown() {
  const std::lock_guard guard(shutdown_mutex_);
  if (stopped_.load(std::memory_order_acquire)) return;
  stop_requested_.store(true, std::memory_order_release);
  WakeWriterNow();
  writer_.join();
  {
    const std::lock_guard lock(written_mutex_);
    stopped_.store(true, std::memory_order_release);
  }
  written_changed_.notify_all();
  // The writer is gone, so this thread is the ring's consumer now: write what came in last.
  while (!WriteBatch().drained) {
  }
}

void ConsoleSink::Run() {
  pthread_setname_np(pthread_self(), "tw-log-console");
  bool busy = false;
  for (;;) {
    const BatchResult result = WriteBatch();
    busy = busy || result.bytes > 0;
    if (!result.drained) continue;  // more is buffered
    if (stop_requested_.load(std::memory_order_acquire)) {
      if (ring_.ReleasedPosition() == ring_.ReservedPosition()) return;
      std::this_thread::yield();  // a producer is between claiming room and filling it
      continue;
    }
    if (busy) {
      Nap();
      busy = false;
    } else {
      Sleep();
    }
  }
}

ConsoleSink::BatchResult ConsoleSink::WriteBatch() {
  const std::span<std::string_view> pieces(batch_pieces_);  // the lines and a drop notice
  const TextRing::Batch batch = ring_.Read(pieces.first(kMaxLinesPerBatch), options_.batch_bytes);
  std::size_t count = batch.count;
  std::string notice;
  try {
    if (batch.drained) {
      if (const std::uint64_t dropped = dropped_pending_.exchange(0, std::memory_order_relaxed)) {
        std::string message;
        AppendInteger(message, dropped);
        message.append(" log records dropped");
        AppendConsoleLine(notice, std::chrono::system_clock::now(), LogLevel::Warning, kCategory,
                          message);
        pieces[count++] = notice;
      }
    }
    if (count > 0) {
      const std::lock_guard lock(output_mutex_);
      output_->Write(pieces.first(count));
    }
  } catch (...) {
    // Out of memory or a failing output: the batch is lost, the writer goes on.
  }
  const std::uint64_t before = ring_.ReleasedPosition();
  ring_.Release();
  if (const std::uint64_t after = ring_.ReleasedPosition(); after != before) {
    {
      const std::lock_guard lock(written_mutex_);
      written_ = after;
    }
    written_changed_.notify_all();
  }
  return BatchResult{batch.bytes, batch.drained};
}

void ConsoleSink::Nap() {
  std::unique_lock lock(wake_mutex_);
  wake_.wait_for(lock, options_.nap, [this] { return wake_requested_; });
  wake_requested_ = false;
}

void ConsoleSink::Sleep() {
  std::unique_lock lock(wake_mutex_);
  sleeping_.store(true, std::memory_order_seq_cst);
  if (!ring_.ClaimedNothing()) {
    // A producer has claimed room and is about to fill it.
    sleeping_.store(false, std::memory_order_relaxed);
    lock.unlock();
    std::this_thread::yield();
    return;
  }
  if (dropped_pending_.load(std::memory_order_relaxed) == 0) {
    wake_.wait_for(lock, kIdleWakeup, [this] {
      return wake_requested_ || !sleeping_.load(std::memory_order_relaxed);
    });
  }
  wake_requested_ = false;
  sleeping_.store(false, std::memory_order_relaxed);
}

void ConsoleSink::WakeSleepingWriter() {
  if (sleeping_.exchange(false, std::memory_order_acq_rel)) {
    const std::lock_guard lock(wake_mutex_);
    wake_.notify_one();
  }
}

void ConsoleSink::WakeWriterNow() {
  {
    const std::lock_guard lock(wake_mutex_);
    wake_requested_ = true;
  }
  wake_.notify_one();
}

void ConsoleSink::WriteNow(std::string_view line) {
  try {
    const std::lock_guard lock(output_mutex_);
    output_->Write(std::span(&line, 1));
  } catch (...) {
    // Nowhere to report it.
  }
}

}  // namespace tallwick::platform::logging
