#pragma once

#include <string_view>

namespace tallwick::platform::logging {

// Where a sink's text goes. Called with whole lines, by one thread at a time.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(std::string_view text) = 0;
};

// Writes to a file descriptor with write(2), retrying partial writes; stdout by default. Errors
// (a closed pipe, a full disk) lose the text: there is nowhere to report them. The descriptor is
// not closed. A process that writes to a pipe should ignore SIGPIPE.
class FdLogOutput final : public LogOutput {
 public:
  explicit FdLogOutput(int fd = 1) noexcept : fd_(fd) {}
  void Write(std::string_view text) override;

 private:
  int fd_;
};

}  // namespace tallwick::platform::logging
