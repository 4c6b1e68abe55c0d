#include "platform/logging/invariant_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace tallwick::platform::logging {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;

template <typename T>
void AppendChars(std::string& out, T value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Writes NaN and the infinities; false for finite values.
template <typename T>
bool AppendNonFinite(std::string& out, T value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-Infinity" : "Infinity");
  } else {
    return false;
  }
  return true;
}

// Lays out shortest round-trip digits given in scientific form ("-1.25e-07").
void AppendShortestLayout(std::string& out, std::string_view scientific) {
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  const std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  char digits[24];  // the significant digits without the point
  std::size_t count = 0;
  for (const char c : mantissa) {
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
    AppendChars(out, magnitude);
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

template <typename T>
void AppendShortestImpl(std::string& out, T value) {
  if (AppendNonFinite(out, value)) return;
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  AppendShortestLayout(out, std::string_view(buf, result.ptr));
}

// The number of decimal digits after the point in the exact expansion of a finite value.
int ExactFractionDigits(double value) noexcept {
  if (value == 0) return 0;
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(value), &exponent);
  const auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  exponent = exponent - 53 + std::countr_zero(bits);
  return exponent < 0 ? -exponent : 0;
}

// Adds one unit in the last place of a digit string such as "-12.99" (giving "-13.00").
void IncrementLastDigit(std::string& out, std::size_t begin) {
  std::size_t i = out.size();
  while (i > begin) {
    --i;
    char& c = out[i];
    if (c == '.') continue;
    if (c == '-') break;
    if (c != '9') {
      ++c;
      return;
    }
    c = '0';
  }
  // Every digit was 9: one more leading digit.
  const std::size_t first_digit = out[begin] == '-' ? begin + 1 : begin;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(first_digit), '1');
}

}  // namespace

void AppendInteger(std::string& out, std::int64_t value) {
  AppendChars(out, value);
}
void AppendInteger(std::string& out, std::uint64_t value) {
  AppendChars(out, value);
}

void AppendShortest(std::string& out, double value) {
  AppendShortestImpl(out, value);
}
void AppendShortest(std::string& out, float value) {
  AppendShortestImpl(out, value);
}

void AppendFixed(std::string& out, double value, int decimals) {
  if (AppendNonFinite(out, value)) return;
  // 309 integer digits at most, the point, 99 decimals and a sign.
  char buf[420];
  const std::size_t begin = out.size();
  // to_chars rounds the exact value to nearest with ties to even. A tie is only possible when the
  // exact expansion ends one digit after the last one kept; then break it away from zero.
  if (ExactFractionDigits(value) == decimals + 1) {
    const auto result =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals + 1);
    std::string_view text(buf, result.ptr);
    const char last = text.back();
    text.remove_suffix(decimals == 0 ? 2 : 1);  // the extra digit, and the point for 0 decimals
    out.append(text);
    if (last >= '5') IncrementLastDigit(out, begin);
    return;
  }
  const auto result =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  out.append(buf, result.ptr);
}

void AppendFixed(std::string& out, std::int64_t value, int decimals) {
  AppendChars(out, value);
  if (decimals > 0) {
    out.push_back('.');
    out.append(static_cast<std::size_t>(decimals), '0');
  }
}

void AppendFixed(std::string& out, std::uint64_t value, int decimals) {
  AppendChars(out, value);
  if (decimals > 0) {
    out.push_back('.');
    out.append(static_cast<std::size_t>(decimals), '0');
  }
}

std::optional<int> ParseFixedFormat(std::string_view format) noexcept {
  if (format.empty() || (format[0] != 'F' && format[0] != 'f') || format.size() > 3) {
    return std::nullopt;
  }
  if (format.size() == 1) return 2;
  if (format[1] < '0' || format[1] > '9') return std::nullopt;
  int decimals = 0;
  const auto [end, ec] =
      std::from_chars(format.data() + 1, format.data() + format.size(), decimals);
  if (ec != std::errc() || end != format.data() + format.size()) return std::nullopt;
  return decimals;
}

void AppendTimeSpan(std::string& out, std::int64_t ticks) {
  // Work on the magnitude as unsigned so that the most negative value has one too.
  std::uint64_t magnitude = static_cast<std::uint64_t>(ticks);
  if (ticks < 0) {
    out.push_back('-');
    magnitude = ~magnitude + 1;
  }
  const auto per_day = static_cast<std::uint64_t>(kTicksPerDay);
  const auto per_second = static_cast<std::uint64_t>(kTicksPerSecond);
  const std::uint64_t days = magnitude / per_day;
  std::uint64_t rest = magnitude % per_day;
  const std::uint64_t fraction = rest % per_second;
  rest /= per_second;
  if (days > 0) {
    AppendChars(out, days);
    out.push_back('.');
  }
  const auto put2 = [&out](std::uint64_t v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  put2(rest / 3600);
  out.push_back(':');
  put2(rest / 60 % 60);
  out.push_back(':');
  put2(rest % 60);
  if (fraction > 0) {
    char digits[7];
    std::uint64_t f = fraction;
    for (int i = 6; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    out.push_back('.');
    out.append(digits, sizeof digits);
  }
}

}  // namespace tallwick::platform::logging
