#pragma once

#include <chrono>
#include <string>

#include "platform/core/errors.h"

namespace tallwick::platform::regex {

// A match ran longer than the expression's match time-out and was stopped.
class RegexMatchTimeoutError : public Error {
 public:
  RegexMatchTimeoutError(const std::string& pattern, std::chrono::milliseconds timeout)
      : Error("The regular expression '" + pattern + "' timed out after " +
              std::to_string(timeout.count()) + " ms while matching.") {}
};

// A match could not be completed for a reason other than time (a resource limit of the engine).
class RegexMatchError : public Error {
 public:
  using Error::Error;
};

}  // namespace tallwick::platform::regex
