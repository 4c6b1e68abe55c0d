#include "platform/logging/invariant_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/core/number_text.h"
#include "platform/core/time_span.h"

namespace tallwick::platform::logging {
namespace {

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
  if (!AppendNonFinite(out, value)) AppendShortestDouble(out, value);
}
void AppendShortest(std::string& out, float value) {
  if (!AppendNonFinite(out, value)) AppendShortestFloat(out, value);
}

void AppendFixed(std::string& out, double value, int decimals) {
  if (TryAppendFixedTenThousandths(out, value, decimals)) return;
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
  // One or two digits: read here, as this runs for every fixed-point placeholder written.
  const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; };
  const int first = digit(format[1]);
  if (first < 0) return std::nullopt;
  if (format.size() == 2) return first;
  const int second = digit(format[2]);
  if (second < 0) return std::nullopt;
  return first * 10 + second;
}

void AppendTimeSpan(std::string& out, std::int64_t ticks) {
  platform::TimeSpan::FromTicks(ticks).AppendTo(out);
}

}  // namespace tallwick::platform::logging
