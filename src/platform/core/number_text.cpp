#include "platform/core/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tallwick::platform {

namespace {

char* Put(char* out, std::string_view text) noexcept {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* PutZeros(char* out, std::size_t count) noexcept {
  std::memset(out, '0', count);
  return out + count;
}

template <class T>
char* FormatShortest(char* out, T value) noexcept {
  if (value == 0) return Put(out, std::signbit(value) ? "-0" : "0");
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view scientific(buf, static_cast<std::size_t>(result.ptr - buf));
  if (scientific.front() == '-') {
    *out++ = '-';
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
    *out++ = significant[0];
    if (count > 1) {
      *out++ = '.';
      out = Put(out, significant.substr(1));
    }
    *out++ = 'E';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 8, magnitude).ptr;
  }
  if (exponent < 0) {
    out = Put(out, "0.");
    out = PutZeros(out, static_cast<std::size_t>(-exponent - 1));
    return Put(out, significant);
  }
  if (integer_digits >= significant_count) {
    out = Put(out, significant);
    return PutZeros(out, static_cast<std::size_t>(integer_digits - significant_count));
  }
  out = Put(out, significant.substr(0, static_cast<std::size_t>(integer_digits)));
  *out++ = '.';
  return Put(out, significant.substr(static_cast<std::size_t>(integer_digits)));
}

constexpr std::uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000};

// The number of ten-thousandths whose nearest double `value` is, when 0 <= value < 1e9.
std::optional<std::uint64_t> TenThousandths(double value) noexcept {
  if (!(value >= 0 && value < 1e9) || std::signbit(value)) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(value * 10000.0 + 0.5);
  if (static_cast<double>(n) / 10000.0 != value) return std::nullopt;
  return n;
}

// Writes scaled / 10^decimals (decimals at most 4) with `decimals` fractional digits; with
// trim_zeros, without the fraction's trailing zeros (and without the point when none is left).
// The digits are made from the last one back, in a buffer of their own, and copied once.
// At most 14 characters (below 1e13 ten-thousandths), copied as a block of 16: `out` has room for
// kMaxShortestDoubleLength.
char* PutScaled(char* out, std::uint64_t scaled, int decimals, bool trim_zeros) noexcept {
  constexpr std::size_t kBlock = 16;
  char buf[2 * kBlock] = {};
  char* const end = buf + kBlock;
  char* first = end;
  bool trimming = trim_zeros;
  for (int i = 0; i < decimals; ++i) {
    const auto digit = static_cast<char>('0' + scaled % 10);
    scaled /= 10;
    if (trimming && digit == '0') continue;
    trimming = false;
    *--first = digit;
  }
  if (first != end) *--first = '.';
  do {
    *--first = static_cast<char>('0' + scaled % 10);
    scaled /= 10;
  } while (scaled != 0);
  std::memcpy(out, first, kBlock);
  return out + (end - first);
}

// The shortest text of a double that is exactly the double nearest to some n / 10^4 (the common
// case of durations kept in 100-ns ticks and shown in milliseconds), without the general
// algorithm. Below 1e9 doubles are closer together than 1e-7, so no other decimal of at most four
// fractional digits rounds to the same double, and a shorter text than n / 10^4 without its
// trailing zeros would be one: that text is the shortest that reads back as the value. Negative
// values, values outside [1e-4, 1e9) and everything else take the general path (nullptr).
char* TryFormatShortestTenThousandths(char* out, double value) noexcept {
  if (!(value >= 1e-4)) return nullptr;
  const std::optional<std::uint64_t> ten_thousandths = TenThousandths(value);
  if (!ten_thousandths) return nullptr;
  return PutScaled(out, *ten_thousandths, 4, /*trim_zeros=*/true);
}

}  // namespace

char* FormatShortestDouble(char* out, double value) noexcept {
  if (char* end = TryFormatShortestTenThousandths(out, value)) return end;
  return FormatShortest(out, value);
}

void AppendShortestDouble(std::string& out, double value) {
  char text[kMaxShortestDoubleLength];
  out.append(text, FormatShortestDouble(text, value));
}

bool TryAppendFixedTenThousandths(std::string& out, double value, int decimals) {
  if (decimals < 0 || decimals > 4) return false;
  const std::optional<std::uint64_t> ten_thousandths = TenThousandths(value);
  if (!ten_thousandths) return false;
  const std::uint64_t unit = kPowersOfTen[4 - decimals];  // of the last digit kept
  const std::uint64_t dropped = *ten_thousandths % unit;
  if (unit > 1 && dropped * 2 == unit) return false;  // a tie in decimal: the binary value decides
  const std::uint64_t kept = *ten_thousandths / unit + (dropped * 2 > unit ? 1 : 0);
  char text[kMaxShortestDoubleLength];
  out.append(text, PutScaled(text, kept, decimals, /*trim_zeros=*/false));
  return true;
}

void AppendShortestFloat(std::string& out, float value) {
  char text[kMaxShortestDoubleLength];
  out.append(text, FormatShortest(text, value));
}

}  // namespace tallwick::platform
