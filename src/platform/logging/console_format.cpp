#include "platform/logging/console_format.h"

#include <array>

namespace tallwick::platform::logging {
namespace {

constexpr std::string_view kExceptionIndent = "      ";

void Put(std::string& out, unsigned value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

void AppendSanitized(std::string& out, std::string_view text) {
  const std::size_t begin = out.size();
  out.append(text);
  for (std::size_t i = begin; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) out[i] = ' ';
  }
}

}  // namespace

std::string_view ShortLevelName(LogLevel level) noexcept {
  constexpr std::array<std::string_view, 7> kNames = {"trce", "dbug", "info", "warn",
                                                      "fail", "crit", "none"};
  const auto index = static_cast<std::size_t>(level);
  return index < kNames.size() ? kNames[index] : std::string_view("????");
}

void AppendUtcTimestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  const int year = static_cast<int>(date.year());
  Put(out, static_cast<unsigned>(year < 0 ? 0 : year), 4);
  out.push_back('-');
  Put(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  Put(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  Put(out, static_cast<unsigned>(clock.hours().count()), 2);
  out.push_back(':');
  Put(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out.push_back(':');
  Put(out, static_cast<unsigned>(clock.seconds().count()), 2);
  out.push_back('.');
  Put(out, static_cast<unsigned>(clock.subseconds().count()), 3);
  out.push_back('Z');
}

void AppendConsoleLine(std::string& out, std::chrono::system_clock::time_point time, LogLevel level,
                       std::string_view category, std::string_view message) {
  AppendUtcTimestamp(out, time);
  out.push_back(' ');
  out.append(ShortLevelName(level));
  out.append(": ");
  AppendSanitized(out, category);
  out.append("[0] ");
  AppendSanitized(out, message);
  out.push_back('\n');
}

void AppendConsoleLines(std::string& out, const LogRecord& record) {
  AppendConsoleLine(out, record.Timestamp(), record.Level(), record.Category(), record.Message());
  bool outermost = true;
  for (const ExceptionInfo& exception : record.Exceptions()) {
    out.append(kExceptionIndent);
    if (!outermost) out.append(" ---> ");
    outermost = false;
    AppendSanitized(out, exception.type_name);
    out.append(": ");
    AppendSanitized(out, exception.message);
    out.push_back('\n');
  }
}

}  // namespace tallwick::platform::logging
