#include "platform/core/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <string>

namespace tallwick::platform {
namespace {

// The standard library's shortest round-trip text in fixed notation, or with `decimals` digits
// rounded to nearest (ties to even): the reference both fast paths must reproduce.
std::string StandardFixed(double value, int decimals = -1) {
  char buf[64];
  const auto result =
      decimals < 0
          ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
          : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, result.ptr);
}

// Durations of whole 100-ns ticks in milliseconds, small and large, and values near the limits.
std::vector<double> TenThousandthValues() {
  std::vector<double> values;
  for (std::uint64_t n = 0; n <= 30000; ++n)
    values.push_back(static_cast<double>(n) / 10000.0);
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t n = random() % 9'999'999'999'999ULL;
    values.push_back(static_cast<double>(n) / 10000.0);
  }
  for (const double edge : {1e-4, 1.5e-4, 999999999.9999, 999999999.99995, 1e9, 0.00005}) {
    values.push_back(edge);
  }
  return values;
}

TEST(NumberTextTest, ShortestTextOfTenThousandthsMatchesTheGeneralAlgorithm) {
  for (const double value : TenThousandthValues()) {
    if (value < 1e-4) continue;  // exponent form, shown by the value formatter's table
    std::string out = "x";
    AppendShortestDouble(out, value);
    ASSERT_EQ(out, "x" + StandardFixed(value)) << value;
  }
}

TEST(NumberTextTest, FixedTextOfTenThousandthsRoundsLikeTheExactValue) {
  int taken = 0;
  int ties = 0;
  for (const double value : TenThousandthValues()) {
    for (int decimals = 0; decimals <= 4; ++decimals) {
      std::string out = "x";
      if (!TryAppendFixedTenThousandths(out, value, decimals)) {
        ASSERT_EQ(out, "x");
        ++ties;
        continue;
      }
      ++taken;
      // Ties in decimal are left to the general path, so to-nearest-even cannot differ here.
      ASSERT_EQ(out, "x" + StandardFixed(value, decimals)) << value << " F" << decimals;
    }
  }
  EXPECT_GT(taken, 10 * ties);
}

TEST(NumberTextTest, FixedFastPathLeavesOtherValuesToTheGeneralPath) {
  for (const double value : {-1.5, -0.0, 0.1 + 0.2, 1e9, 1e300, 5.625, 2.675}) {
    std::string out;
    const bool taken = TryAppendFixedTenThousandths(out, value, 2);
    // 2.675 is 2.67499999... in binary, the double nearest to 26750 ten-thousandths: a decimal
    // tie that only the exact value settles; 5.625 is an exact binary tie.
    EXPECT_FALSE(taken) << value;
    EXPECT_TRUE(out.empty());
  }
  std::string out;
  EXPECT_FALSE(TryAppendFixedTenThousandths(out, 1.5, 5));
  EXPECT_TRUE(TryAppendFixedTenThousandths(out, 5.6314, 2));
  EXPECT_EQ(out, "5.63");
}

}  // namespace
}  // namespace tallwick::platform
