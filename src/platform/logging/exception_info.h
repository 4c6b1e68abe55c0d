#pragma once

// The exception attached to a log record, kept as text: the caught exception's type name and
// message, followed by the exceptions nested in it (std::throw_with_nested), outermost first.

#include <exception>
#include <string>
#include <vector>

namespace tallwick::platform::logging {

struct ExceptionInfo {
  std::string type_name;  // "tallwick::platform::InvalidOperationError"
  std::string message;    // what()

  friend bool operator==(const ExceptionInfo&, const ExceptionInfo&) = default;
};

// Refers to the exception given to a log call; it is only read when the record is written, so a
// disabled call costs nothing for it.
class ExceptionRef {
 public:
  constexpr ExceptionRef() noexcept = default;
  ExceptionRef(const std::exception& exception) noexcept  // NOLINT(google-explicit-constructor)
      : exception_(&exception) {}
  ExceptionRef(const std::exception_ptr& exception) noexcept  // NOLINT(google-explicit-constructor)
      : pointer_(&exception) {}

  bool Empty() const noexcept {
    return exception_ == nullptr && (pointer_ == nullptr || !*pointer_);
  }

  // The exception and the ones nested in it, outermost first; empty when there is none.
  std::vector<ExceptionInfo> Capture() const;

 private:
  const std::exception* exception_ = nullptr;
  const std::exception_ptr* pointer_ = nullptr;
};

}  // namespace tallwick::platform::logging
