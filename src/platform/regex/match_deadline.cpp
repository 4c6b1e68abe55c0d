#include "platform/regex/match_deadline.h"

namespace tallwick::platform::regex::detail {

int MatchDeadline::Callout(pcre2_callout_block* /*block*/, void* data) noexcept {
  return static_cast<MatchDeadline*>(data)->OnCallout();
}

int MatchDeadline::OnCallout() noexcept {
  if (++callouts_ % kCalloutsPerClockCheck != 0) return 0;
  const auto now = Clock::now();
  if (!deadline_) {
    deadline_ = now + timeout_;
    return 0;
  }
  if (now < *deadline_) return 0;
  expired_ = true;
  // A negative value ends the whole match with this code.
  return PCRE2_ERROR_CALLOUT;
}

}  // namespace tallwick::platform::regex::detail
