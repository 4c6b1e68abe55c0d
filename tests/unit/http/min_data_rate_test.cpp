#include "platform/http/server/min_data_rate.h"

#include <gtest/gtest.h>

namespace tallwick::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = MinDataRate::Clock;

TEST(MinDataRate, AStalledPeerHasTheGracePeriodThenRunsOut) {
  MinDataRate rate(240, 5000ms);
  const Clock::time_point start{};
  EXPECT_EQ(rate.BeginWait(start), start + 5s);
}

TEST(MinDataRate, APeerAtTheRateKeepsItsCredit) {
  MinDataRate rate(240, 5000ms);
  Clock::time_point now{};
  for (int second = 0; second < 60; ++second) {
    rate.BeginWait(now);
    now += 1s;
    rate.EndWait(now, 240);
  }
  EXPECT_EQ(rate.BeginWait(now), now + 5s);
}

TEST(MinDataRate, ATricklingPeerRunsOutInProportionToItsShortfall) {
  MinDataRate rate(240, 5000ms);
  Clock::time_point now{};
  // 120 B/s, half the rate, loses 120 bytes of the 1200 of credit per second: after 9 seconds
  // 120 bytes are left, half a second of silence.
  for (int second = 0; second < 9; ++second) {
    rate.BeginWait(now);
    now += 1s;
    rate.EndWait(now, 120);
  }
  EXPECT_EQ(rate.BeginWait(now), now + 500ms);
}

TEST(MinDataRate, CreditCannotBeSavedBeyondTheGrace) {
  MinDataRate rate(240, 5000ms);
  rate.Add(1'000'000);  // a fast burst
  const Clock::time_point start{};
  EXPECT_EQ(rate.BeginWait(start), start + 5s);
}

TEST(MinDataRate, TimeNotSpentWaitingIsNotCounted) {
  MinDataRate rate(240, 5000ms);
  Clock::time_point now{};
  rate.BeginWait(now);
  now += 4s;
  rate.EndWait(now, 0);
  now += 1h;  // the application thinks; no data is due
  EXPECT_EQ(rate.BeginWait(now), now + 1s);
}

TEST(MinDataRate, ZeroRateNeverExpires) {
  MinDataRate rate(0, 5000ms);
  EXPECT_EQ(rate.BeginWait(Clock::time_point{}), Clock::time_point::max());
}

}  // namespace
}  // namespace tallwick::platform::http
