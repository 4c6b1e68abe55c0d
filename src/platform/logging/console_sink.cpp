#include "platform/logging/console_sink.h"

#include <pthread.h>

#include <utility>

#include "platform/core/errors.h"
#include "platform/logging/console_format.h"
#include "platform/logging/invariant_text.h"

namespace tallwick::platform::logging {
namespace {

// The writer wakes up this often even when nobody signals it; a safety net only.
constexpr std::chrono::milliseconds kIdleWakeup{500};

}  // namespace

ConsoleSink::ConsoleSink(std::unique_ptr<LogOutput> output, ConsoleSinkOptions options)
    : options_(options), output_(std::move(output)), queue_(options.queue_capacity) {
  if (output_ == nullptr) throw ArgumentError("output");
  writer_ = std::thread([this] { Run(); });
}

ConsoleSink::~ConsoleSink() {
  Shutdown();
}

void ConsoleSink::Write(std::shared_ptr<const LogRecord> record) {
  if (record == nullptr) return;
  if (stopped_.load(std::memory_order_acquire)) {
    WriteNow(*record);
    return;
  }
  const bool critical = record->Level() >= LogLevel::Critical;
  if (!queue_.TryPush(record)) {
    if (critical) {
      WriteNow(*record);  // too important to drop; out of order with the queued lines
      return;
    }
    dropped_pending_.fetch_add(1, std::memory_order_relaxed);
    dropped_total_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Either the writer saw this record's claim before going to sleep (see WaitForWork), or this
  // thread sees that it sleeps.
  if (sleeping_.load(std::memory_order_seq_cst)) WakeWriter();
  if (critical) FlushFor(options_.critical_flush_timeout);
}

void ConsoleSink::Flush() {
  WaitForWritten(queue_.PushedCount(), std::chrono::steady_clock::time_point::max());
}

bool ConsoleSink::FlushFor(std::chrono::milliseconds timeout) {
  return WaitForWritten(queue_.PushedCount(), std::chrono::steady_clock::now() + timeout);
}

bool ConsoleSink::WaitForWritten(std::size_t target,
                                 std::chrono::steady_clock::time_point deadline) {
  WakeWriter();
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
  {
    const std::lock_guard lock(wake_mutex_);
    wake_.notify_one();
  }
  writer_.join();
  {
    const std::lock_guard lock(written_mutex_);
    stopped_.store(true, std::memory_order_release);
  }
  written_changed_.notify_all();
  // The writer is gone, so this thread is the queue's consumer now: write what came in last.
  std::string batch;
  while (!WriteBatch(batch)) {
  }
}

void ConsoleSink::Run() {
  pthread_setname_np(pthread_self(), "tw-log-console");
  std::string batch;
  batch.reserve(options_.batch_bytes + 4096);
  for (;;) {
    if (!WriteBatch(batch)) continue;  // more is queued
    if (stop_requested_.load(std::memory_order_acquire)) {
      if (queue_.PoppedCount() == queue_.PushedCount()) return;
      std::this_thread::yield();  // a producer is between claiming its place and filling it
      continue;
    }
    WaitForWork();
  }
}

bool ConsoleSink::WriteBatch(std::string& batch) {
  batch.clear();
  const std::size_t popped_before = queue_.PoppedCount();
  bool drained = false;
  try {
    std::shared_ptr<const LogRecord> record;
    while (batch.size() < options_.batch_bytes) {
      if (!queue_.TryPop(record)) {
        drained = true;
        AppendDropNotice(batch);
        break;
      }
      AppendConsoleLines(batch, *record);
      record.reset();
    }
    if (!batch.empty()) {
      const std::lock_guard lock(output_mutex_);
      output_->Write(batch);
    }
  } catch (...) {
    // Out of memory or a failing output: the batch is lost, the writer goes on.
  }
  if (const std::size_t count = queue_.PoppedCount() - popped_before; count > 0) {
    {
      const std::lock_guard lock(written_mutex_);
      written_ += count;
    }
    written_changed_.notify_all();
  }
  return drained;
}

void ConsoleSink::AppendDropNotice(std::string& batch) {
  const std::uint64_t dropped = dropped_pending_.exchange(0, std::memory_order_relaxed);
  if (dropped == 0) return;
  std::string message;
  AppendInteger(message, dropped);
  message.append(" log records dropped");
  AppendConsoleLine(batch, std::chrono::system_clock::now(), LogLevel::Warning, kCategory, message);
}

void ConsoleSink::WaitForWork() {
  std::unique_lock lock(wake_mutex_);
  sleeping_.store(true, std::memory_order_seq_cst);
  if (!queue_.ClaimedNothing()) {
    // A producer has claimed a place and is about to fill it.
    sleeping_.store(false, std::memory_order_relaxed);
    lock.unlock();
    std::this_thread::yield();
    return;
  }
  if (dropped_pending_.load(std::memory_order_relaxed) == 0) {
    wake_.wait_for(lock, kIdleWakeup, [this] {
      return !sleeping_.load(std::memory_order_relaxed) ||
             stop_requested_.load(std::memory_order_relaxed);
    });
  }
  sleeping_.store(false, std::memory_order_relaxed);
}

void ConsoleSink::WakeWriter() {
  if (sleeping_.exchange(false, std::memory_order_acq_rel)) {
    const std::lock_guard lock(wake_mutex_);
    wake_.notify_one();
  }
}

void ConsoleSink::WriteNow(const LogRecord& record) {
  try {
    std::string text;
    AppendConsoleLines(text, record);
    const std::lock_guard lock(output_mutex_);
    output_->Write(text);
  } catch (...) {
    // Nowhere to report it.
  }
}

}  // namespace tallwick::platform::logging
