#pragma once

#include <cstddef>
#include <string>

namespace tallwick::platform {

// Appends a finite double in the shortest text that reads back to the same value, culture-
// invariant: a decimal point, no grouping, no trailing zeros, "4" for a whole number, "-0" for
// negative zero. Exponent form ("5E-05", "1.5E+20") for non-zero magnitudes below 0.0001 and for
// numbers with more integer digits than both 15 and their significant digits.
void AppendShortestDouble(std::string& out, double value);
// The most characters that text takes ("-1.2345678901234567E-308" and the like).
inline constexpr std::size_t kMaxShortestDoubleLength = 32;
// The same text for a finite double, written to `out` (room for kMaxShortestDoubleLength
// characters); returns the end of the text.
char* FormatShortestDouble(char* out, double value) noexcept;
// The same for a float, with the float's own shortest digits.
void AppendShortestFloat(std::string& out, float value);

// A fast path for fixed-point text with up to four decimals, for a non-negative value below 1e9
// that is the double nearest to a number of ten-thousandths (a duration of 100-ns ticks shown in
// milliseconds, say): appends the value rounded to `decimals` digits and returns true. Returns
// false and appends nothing when the value is of another kind, or when the digits dropped are
// exactly half a unit of the last digit kept (the exact binary value decides such a tie).
bool TryAppendFixedTenThousandths(std::string& out, double value, int decimals);

}  // namespace tallwick::platform
