#pragma once

// Culture-invariant text of numbers and durations: a decimal point, no digit grouping.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::platform::logging {

void AppendInteger(std::string& out, std::int64_t value);
void AppendInteger(std::string& out, std::uint64_t value);

// The shortest text that reads back as the same value. Plain decimal notation, except for
// non-zero magnitudes below 0.0001 and for numbers with more digits before the decimal point than
// both 15 and their count of significant digits, which take exponent form: 5E-05, 1.5E+20.
// NaN, Infinity and -Infinity are written as such; negative zero as -0.
void AppendShortest(std::string& out, double value);
void AppendShortest(std::string& out, float value);

// Exactly `decimals` digits after the decimal point (none and no point for 0), rounding the exact
// binary value half away from zero: 2.5 -> "2.50"; 0.125 -> "0.13"; 2.675 (really 2.67499...)
// -> "2.67".
void AppendFixed(std::string& out, double value, int decimals);
// An integer with `decimals` zeros after the decimal point.
void AppendFixed(std::string& out, std::int64_t value, int decimals);
void AppendFixed(std::string& out, std::uint64_t value, int decimals);

// The number of decimals of a fixed-point format: "F" (2 decimals) or "F<n>" with n from 0 to 99,
// either letter case. nullopt for any other format.
std::optional<int> ParseFixedFormat(std::string_view format) noexcept;

// A duration of 100-nanosecond ticks in the constant form [-][d.]hh:mm:ss[.fffffff]: 00:01:00 for
// 60 s, 1.00:00:00 for a day, 00:00:01.5000000 for 1.5 s.
void AppendTimeSpan(std::string& out, std::int64_t ticks);

}  // namespace tallwick::platform::logging
