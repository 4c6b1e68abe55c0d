#pragma once

// Private to this folder (see pcre2_handles.h).

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/regex/pcre2_handles.h"

namespace tallwick::platform::regex::detail {

// The clock of one match. Every expression is compiled with a callout before each of its items,
// and Callout is the match's callout function: every kCalloutsPerClockCheck-th call reads the
// clock and ends the match once its time is up. Between two callouts the engine does at most one
// item's work (one pass over the subject for a repeat), so a match ends within its time-out plus
// a few such steps, however much it backtracks.
//
// The clock is first read at the first check, so a match too short to reach one reads no clock
// at all; the time-out therefore counts from that first check, which comes within a handful of
// items of the start.
class MatchDeadline {
 public:
  static constexpr std::uint32_t kCalloutsPerClockCheck = 32;

  explicit MatchDeadline(std::chrono::milliseconds timeout) noexcept : timeout_(timeout) {}

  // The callout function; data is the MatchDeadline.
  static int Callout(pcre2_callout_block* block, void* data) noexcept;

  // Whether the match was stopped for time.
  bool Expired() const noexcept { return expired_; }

 private:
  using Clock = std::chrono::steady_clock;

  int OnCallout() noexcept;

  std::chrono::milliseconds timeout_;
  std::optional<Clock::time_point> deadline_;
  std::uint32_t callouts_ = 0;
  bool expired_ = false;
};

}  // namespace tallwick::platform::regex::detail
