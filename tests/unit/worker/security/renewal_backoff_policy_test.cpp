/*
 * Pins down RenewalBackoffPolicy's two pure functions. One gives the retry delay after a number of
 * consecutive renewal failures. The other gives the severity band for the certificate's remaining
 * lifetime against warning and error thresholds.
 */
#include "worker/security/renewal_backoff_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace tallwick::worker::security {
namespace {

using platform::TimeSpan;

// Failures run from 1 to `failures`, and tick division truncates each delay to whole seconds.
std::vector<std::int64_t> DelaysInSeconds(TimeSpan remaining, TimeSpan poll, int failures) {
  std::vector<std::int64_t> out;
  for (int f = 1; f <= failures; ++f)
    out.push_back(RenewalBackoffPolicy::ComputeNextDelay(remaining, poll, f).Ticks() /
                  TimeSpan::FromSeconds(1).Ticks());
  return out;
}

TEST(RenewalBackoffPolicy, WorkedDelays) {
  const TimeSpan hour = TimeSpan::FromHours(1);
  struct Case {
    TimeSpan remaining;
    TimeSpan poll;
    std::vector<std::int64_t> seconds;
  };
  for (const Case& c : {
           // From the cases, the delay doubles from 60 s and is capped by the poll interval. It is
           // also capped by a sixteenth of the remaining time, but that cap never goes below 60 s:
           // 2 h left gives 7200 / 16 = 450. Zero or expired remaining time waits 60 s even when
           // the poll is 30 s.
           Case{TimeSpan::FromDays(20), hour, {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}},
           Case{TimeSpan::FromHours(2), hour, {60, 120, 240, 450, 450, 450}},
           Case{TimeSpan::FromMinutes(10), hour, {60, 60, 60}},
           Case{TimeSpan(), hour, {60, 60, 60}},
           Case{-TimeSpan::FromDays(3), hour, {60, 60, 60}},
           Case{TimeSpan::FromDays(20), TimeSpan::FromSeconds(30), {30, 30, 30}},
           Case{-TimeSpan::FromSeconds(1), TimeSpan::FromSeconds(30), {60, 60}},
       }) {
    EXPECT_EQ(DelaysInSeconds(c.remaining, c.poll, static_cast<int>(c.seconds.size())), c.seconds)
        << c.remaining.ToString() << " poll " << c.poll.ToString();
  }
}

TEST(RenewalBackoffPolicy, NoFailureMeansThePollInterval) {
  const TimeSpan poll = TimeSpan::FromMinutes(17);
  EXPECT_EQ(RenewalBackoffPolicy::ComputeNextDelay(TimeSpan::FromDays(1), poll, 0), poll);
  // Zero or negative failure counts return the poll interval unchanged, whatever time remains.
  EXPECT_EQ(RenewalBackoffPolicy::ComputeNextDelay(-TimeSpan::FromDays(1), poll, -5), poll);
}

TEST(RenewalBackoffPolicy, ManyFailuresNeverOverflow) {
  // With an unbounded poll interval and the maximum failure count, the doubling must saturate
  // rather than wrap, leaving 10000 days / 16 as the delay.
  EXPECT_EQ(RenewalBackoffPolicy::ComputeNextDelay(TimeSpan::FromDays(10000), TimeSpan::MaxValue(),
                                                   std::numeric_limits<std::int32_t>::max()),
            TimeSpan::FromTicks(TimeSpan::FromDays(10000).Ticks() / 16));
}

TEST(RenewalBackoffPolicy, SeverityBoundsAreInclusive) {
  const TimeSpan warn = TimeSpan::FromDays(14);
  const TimeSpan error = TimeSpan::FromDays(7);
  const TimeSpan tick = TimeSpan::FromTicks(1);
  struct Case {
    TimeSpan remaining;
    RenewalSeverity expected;
  };
  for (const Case& c :
       {Case{TimeSpan::FromDays(20), RenewalSeverity::Normal},
        Case{warn + tick, RenewalSeverity::Normal}, Case{warn, RenewalSeverity::Warning},
        Case{error + tick, RenewalSeverity::Warning}, Case{error, RenewalSeverity::Error},
        Case{tick, RenewalSeverity::Error}, Case{TimeSpan(), RenewalSeverity::Expired},
        Case{-TimeSpan::FromDays(1), RenewalSeverity::Expired}}) {
    EXPECT_EQ(RenewalBackoffPolicy::ClassifySeverity(c.remaining, warn, error), c.expected)
        << c.remaining.ToString();
  }
}

}  // namespace
}  // namespace tallwick::worker::security
