#pragma once

// Regular expressions compiled once and matched from any number of threads, each match bounded
// by a real time-out. Patterns are ECMAScript patterns without flags (see ecmascript_pattern.h for
// the grammar and what the match engine cannot run), matched against UTF-8 text by code points
// and with no locale: matching is the same on every machine.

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

  // The compiled expression, or a readable message for a pattern that is not a valid ECMAScript
  // pattern ("missing closing parenthesis at offset 1") or that the match engine cannot run.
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
