#pragma once

#include <span>
#include <string_view>

namespace tallwick::platform::logging {

// Where a sink's text goes. Write receives whole lines, possibly many at once as consecutive
// pieces, and is called by one thread at a time.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(std::span<const std::string_view> pieces) = 0;
};

// Writes to a file descriptor, stdout by default: one writev(2) for up to 1024 pieces, retrying
// partial writes. Errors (a closed pipe, a full disk) lose the text: there is nowhere to report
// them. The descriptor is not closed. A process that writes to a pipe should ignore SIGPIPE.
class FdLogOutput final : public LogOutput {
 public:
  explicit FdLogOutput(int fd = 1) noexcept : fd_(fd) {}
  void Write(std::span<const std::string_view> pieces) override;

 private:
  int fd_;
};

}  // namespace tallwick::platform::logging
