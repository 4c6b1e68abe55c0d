#pragma once

// Test doubles for the logging tests: a sink that keeps records, and outputs that keep text or
// hold the console writer until released.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/log_output.h"
#include "platform/logging/log_sink.h"

namespace tallwick::platform::logging::testing {

class CapturingSink final : public LogSink {
 public:
  void Write(std::shared_ptr<const LogRecord> record) override {
    const std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  std::vector<std::shared_ptr<const LogRecord>> Records() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& record : Records())
      messages.emplace_back(record->Message());
    return messages;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const LogRecord>> records_;
};

// Keeps the text of every Write call, one string per call. Shared so that a test can read it after
// handing the output to a sink.
class MemoryOutput final : public LogOutput {
 public:
  struct Buffer {
    std::mutex mutex;
    std::vector<std::string> writes;

    std::string Text() {
      const std::lock_guard lock(mutex);
      std::string text;
      for (const auto& w : writes)
        text += w;
      return text;
    }
    std::size_t WriteCount() {
      const std::lock_guard lock(mutex);
      return writes.size();
    }
  };

  explicit MemoryOutput(std::shared_ptr<Buffer> buffer) : buffer_(std::move(buffer)) {}

  void Write(std::span<const std::string_view> pieces) override {
    std::string text;
    for (const auto piece : pieces)
      text += piece;
    const std::lock_guard lock(buffer_->mutex);
    buffer_->writes.push_back(std::move(text));
  }

 private:
  std::shared_ptr<Buffer> buffer_;
};

// Blocks the first Write until Open() is called, so that a test can hold the console writer in the
// middle of a batch. Later writes pass.
class GatedOutput final : public LogOutput {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void WaitUntilEntered() {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return entered; });
    }
    void Open() {
      {
        const std::lock_guard lock(mutex);
        open = true;
      }
      changed.notify_all();
    }
  };

  GatedOutput(std::shared_ptr<Gate> gate, std::shared_ptr<MemoryOutput::Buffer> buffer)
      : gate_(std::move(gate)), output_(std::move(buffer)) {}

  void Write(std::span<const std::string_view> pieces) override {
    {
      std::unique_lock lock(gate_->mutex);
      gate_->entered = true;
      gate_->changed.notify_all();
      gate_->changed.wait(lock, [this] { return gate_->open; });
    }
    output_.Write(pieces);
  }

 private:
  std::shared_ptr<Gate> gate_;
  MemoryOutput output_;
};

}  // namespace tallwick::platform::logging::testing
