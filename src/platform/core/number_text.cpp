#include "platform/core/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tallwick::platform {

namespace {

template <class T>
void AppendShortest(std::string& out, T value) {
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view scientific(buf, static_cast<std::size_t>(result.ptr - buf));
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  char digits[24];  // the significant digits without the point
  std::size_t count = 0;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') digits[count++] = c;
  }
  const std::string_view significant(digits, count);
  const int integer_digits = exponent + 1;
  const int significant_count = static_cast<int>(count);

  if (exponent < -4 || (integer_digits > 15 && integer_digits > significant_count)) {
    out.push_back(significant[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(significant.substr(1));
    }
    out.push_back('E');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    char exp_buf[8];
    const auto r = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, magnitude);
    out.append(exp_buf, r.ptr);
  } else if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(significant);
  } else if (integer_digits >= significant_count) {
    out.append(significant);
    out.append(static_cast<std::size_t>(integer_digits - significant_count), '0');
  } else {
    out.append(significant.substr(0, static_cast<std::size_t>(integer_digits)));
    out.push_back('.');
    out.append(significant.substr(static_cast<std::size_t>(integer_digits)));
  }
}

constexpr std::uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000};

// The number of ten-thousandths whose nearest double `value` is, when 0 <= value < 1e9.
std::optional<std::uint64_t> TenThousandths(double value) {
  if (!(value >= 0 && value < 1e9) || std::signbit(value)) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(value * 10000.0 + 0.5);
  if (static_cast<double>(n) / 10000.0 != value) return std::nullopt;
  return n;
}

// Appends scaled / 10^decimals (decimals at most 4) with `decimals` fractional digits; with
// trim_zeros, without the fraction's trailing zeros (and without the point when none is left).
void AppendScaled(std::string& out, std::uint64_t scaled, int decimals, bool trim_zeros) {
  const std::uint64_t scale = kPowersOfTen[decimals];
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, scaled / scale).ptr;
  out.append(buf, end);
  char digits[5] = {'.'};
  std::uint64_t fraction = scaled % scale;
  for (int i = decimals; i >= 1; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  auto length = static_cast<std::size_t>(decimals) + 1;
  if (trim_zeros) {
    while (length > 1 && digits[length - 1] == '0')
      --length;
  }
  if (length > 1) out.append(digits, length);
}

// The shortest text of a double that is exactly the double nearest to some n / 10^4 (the common
// case of durations kept in 100-ns ticks and shown in milliseconds), without the general
// algorithm. Below 1e9 doubles are closer together than 1e-7, so no other decimal of at most four
// fractional digits rounds to the same double, and a shorter text than n / 10^4 without its
// trailing zeros would be one: that text is the shortest that reads back as the value. Negative
// values, values outside [1e-4, 1e9) and everything else take the general path (false).
bool TryAppendShortestTenThousandths(std::string& out, double value) {
  if (!(value >= 1e-4)) return false;
  const std::optional<std::uint64_t> ten_thousandths = TenThousandths(value);
  if (!ten_thousandths) return false;
  AppendScaled(out, *ten_thousandths, 4, /*trim_zeros=*/true);
  return true;
}

}  // namespace

void AppendShortestDouble(std::string& out, double value) {
  if (TryAppendShortestTenThousandths(out, value)) return;
  AppendShortest(out, value);
}

bool TryAppendFixedTenThousandths(std::string& out, double value, int decimals) {
  if (decimals < 0 || decimals > 4) return false;
  const std::optional<std::uint64_t> ten_thousandths = TenThousandths(value);
  if (!ten_thousandths) return false;
  const std::uint64_t unit = kPowersOfTen[4 - decimals];  // of the last digit kept
  const std::uint64_t dropped = *ten_thousandths % unit;
  if (unit > 1 && dropped * 2 == unit) return false;  // a tie in decimal: the binary value decides
  const std::uint64_t kept = *ten_thousandths / unit + (dropped * 2 > unit ? 1 : 0);
  AppendScaled(out, kept, decimals, /*trim_zeros=*/false);
  return true;
}

void AppendShortestFloat(std::string& out, float value) {
  AppendShortest(out, value);
}

}  // namespace tallwick::platform
