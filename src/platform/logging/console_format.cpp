#include "platform/logging/console_format.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr bool IsControl(unsigned char c) noexcept {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Whether any byte of text is below 0x20 or is 0x7F, sixteen or eight bytes at a time: most text
// has nothing to replace. Tabs count too here; AppendSanitized then keeps them.
bool MayHaveControl(std::string_view text) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  __m128i found16 = _mm_setzero_si128();
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // An unsigned byte is at most 0x1F exactly when max(byte, 0x1F) is 0x1F.
    found16 = _mm_or_si128(found16, _mm_cmpeq_epi8(_mm_max_epu8(bytes, below_space), below_space));
    found16 = _mm_or_si128(found16, _mm_cmpeq_epi8(bytes, del));
  }
  if (_mm_movemask_epi8(found16) != 0) return true;
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t found = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    const std::uint64_t del_bits = word ^ (kOnes * 0x7F);
    found |= ((word - kOnes * 0x20) & ~word & kHighs) | ((del_bits - kOnes) & ~del_bits & kHighs);
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    found |= static_cast<std::uint64_t>(c < 0x20 || c == 0x7F);
  }
  return found != 0;
}

void AppendSanitized(std::string& out, std::string_view text) {
  if (!MayHaveControl(text)) {
    out.append(text);
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsControl(static_cast<unsigned char>(text[i]))) {
      out.append(text.substr(run, i - run));
      out.push_back(' ');
      run = i + 1;
    }
  }
  out.append(text.substr(run));
}

// The text up to the seconds ("2026-03-01T10:15:30"), kept for the last second each thread
// formatted: consecutive records nearly always share it.
struct SecondText {
  static constexpr std::size_t kLength = 19;
  std::chrono::sys_seconds second{std::chrono::sys_seconds::min()};
  char text[kLength];
};

void FormatSecond(SecondText& cache, std::chrono::sys_seconds second) {
  using namespace std::chrono;
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss clock{second - day};
  std::string text;
  text.reserve(SecondText::kLength);
  const int year = static_cast<int>(date.year());
  Put(text, static_cast<unsigned>(year < 0 ? 0 : year), 4);
  text.push_back('-');
  Put(text, static_cast<unsigned>(date.month()), 2);
  text.push_back('-');
  Put(text, static_cast<unsigned>(date.day()), 2);
  text.push_back('T');
  Put(text, static_cast<unsigned>(clock.hours().count()), 2);
  text.push_back(':');
  Put(text, static_cast<unsigned>(clock.minutes().count()), 2);
  text.push_back(':');
  Put(text, static_cast<unsigned>(clock.seconds().count()), 2);
  text.copy(cache.text, SecondText::kLength);
  cache.second = second;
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
  thread_local SecondText cache;
  const auto ms = floor<milliseconds>(time);
  const auto second = floor<seconds>(ms);
  if (second != cache.second) FormatSecond(cache, second);
  out.append(cache.text, SecondText::kLength);
  out.push_back('.');
  Put(out, static_cast<unsigned>((ms - second).count()), 3);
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
