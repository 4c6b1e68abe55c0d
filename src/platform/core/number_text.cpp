#include "platform/core/number_text.h"

#include <charconv>
#include <cmath>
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

}  // namespace

void AppendShortestDouble(std::string& out, double value) {
  AppendShortest(out, value);
}

void AppendShortestFloat(std::string& out, float value) {
  AppendShortest(out, value);
}

}  // namespace tallwick::platform
