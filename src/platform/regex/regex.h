#pragma once

// Regular expressions compiled once and matched from any number of threads, each match bounded
// by a real time-out. ECMAScript-like syntax (\uXXXX escapes, a back-reference to an unset group
// matches the empty string, \d \w \s and \b by ASCII rules) over UTF-8 text, with no locale:
// matching is the same on every machine.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/regex/regex_errors.h"

namespace tallwick::platform::regex {

struct RegexCompileResult;

// An immutable compiled expression; copies share it.
class Regex {
 public:
  static constexpr std::chrono::milliseconds kDefaultMatchTimeout{100};

  // The compiled expression, or the engine's message for an invalid pattern
  // ("missing closing parenthesis at offset 1").
  static RegexCompileResult TryCompile(
      std::string_view pattern, std::chrono::milliseconds match_timeout = kDefaultMatchTimeout);

  // Whether the expression matches anywhere in the subject. Bytes of the subject that are not
  // valid UTF-8 never match anything, but do not fail the match. Throws RegexMatchTimeoutError
  // when the match runs longer than MatchTimeout(), and RegexMatchError when the engine runs out
  // of memory for it.
  bool IsMatch(std::string_view subject) const;

  const std::string& Pattern() const noexcept;
  std::chrono::milliseconds MatchTimeout() const noexcept;

 private:
  struct Compiled;

  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

  std::shared_ptr<const Compiled> compiled_;
};

struct RegexCompileResult {
  std::optional<Regex> regex;  // set on success
  std::string error;           // set on failure
};

}  // namespace tallwick::platform::regex
