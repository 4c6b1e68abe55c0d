#include "platform/logging/console_format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallwick::platform::logging {
namespace {

constexpr std::string_view kExceptionIndent = "      ";

constexpr bool IsControl(unsigned char c) noexcept {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Whether any byte of text is below 0x20 or is 0x7F, eight bytes at a time. Tabs count too here;
// ReplaceControls then keeps them.
bool MayHaveControl(std::string_view text) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t found = 0;
  std::size_t i = 0;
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

void ReplaceControls(char* text, std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    if (IsControl(static_cast<unsigned char>(text[i]))) text[i] = ' ';
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TALLWICK_CONSOLE_AVX2 1
// Copies `size` bytes (at least 32), 32 at a time, the last block overlapping the one before it;
// true when a control character (or a tab) was among them.
__attribute__((target("avx2"))) bool CopyBlocksAvx2(char* out, const char* in,
                                                    std::size_t size) noexcept {
  const __m256i below_space = _mm256_set1_epi8(0x1F);
  const __m256i del = _mm256_set1_epi8(0x7F);
  __m256i found = _mm256_setzero_si256();
  for (std::size_t i = 0;;) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
    found =
        _mm256_or_si256(found, _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, below_space), below_space));
    found = _mm256_or_si256(found, _mm256_cmpeq_epi8(bytes, del));
    if (i + 32 >= size) break;
    i = std::min(i + 32, size - 32);
  }
  return _mm256_movemask_epi8(found) != 0;
}

// Read once at start-up; code that logs before this is set takes the SSE2 path.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Copies text to out with every control character written as a space, and returns the end of
// the copy. Most text has nothing to replace: the copy and the look for control characters are
// one pass, 32 or 16 bytes at a time, and a second pass only runs when one was seen.
char* CopySanitized(char* out, std::string_view text) noexcept {
  const std::size_t size = text.size();
#if defined(TALLWICK_CONSOLE_AVX2)
  if (size >= 32 && kHaveAvx2) {
    if (CopyBlocksAvx2(out, text.data(), size)) ReplaceControls(out, size);
    return out + size;
  }
#endif
#if defined(__SSE2__)
  if (size >= 16) {
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    __m128i found = _mm_setzero_si128();
    const auto copy_block = [&](std::size_t at) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), bytes);
      // An unsigned byte is at most 0x1F exactly when max(byte, 0x1F) is 0x1F.
      found = _mm_or_si128(found, _mm_cmpeq_epi8(_mm_max_epu8(bytes, below_space), below_space));
      found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, del));
    };
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16)
      copy_block(i);
    if (i < size) copy_block(size - 16);  // the rest, with a block that overlaps the last one
    if (_mm_movemask_epi8(found) != 0) ReplaceControls(out, size);
    return out + size;
  }
#endif
  std::memcpy(out, text.data(), size);
  if (MayHaveControl(text)) ReplaceControls(out, size);
  return out + size;
}

char* Put(char* out, std::string_view text) noexcept {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Writes value in exactly `width` decimal digits, with leading zeros.
void PutDigits(char* out, unsigned value, int width) noexcept {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The text up to the seconds ("2026-03-01T10:15:30"), kept for the last second each thread
// formatted: consecutive records nearly always share it.
struct SecondText {
  static constexpr std::size_t kLength = 19;
  std::chrono::sys_seconds second{std::chrono::sys_seconds::min()};
  char text[kLength];
};

void FormatSecond(SecondText& cache, std::chrono::sys_seconds second) noexcept {
  using namespace std::chrono;
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss clock{second - day};
  const int year = static_cast<int>(date.year());
  std::memcpy(cache.text, "YYYY-MM-DDThh:mm:ss", SecondText::kLength);
  PutDigits(cache.text, static_cast<unsigned>(year < 0 ? 0 : year), 4);
  PutDigits(cache.text + 5, static_cast<unsigned>(date.month()), 2);
  PutDigits(cache.text + 8, static_cast<unsigned>(date.day()), 2);
  PutDigits(cache.text + 11, static_cast<unsigned>(clock.hours().count()), 2);
  PutDigits(cache.text + 14, static_cast<unsigned>(clock.minutes().count()), 2);
  PutDigits(cache.text + 17, static_cast<unsigned>(clock.seconds().count()), 2);
  cache.second = second;
}

constexpr std::size_t kTimestampLength = SecondText::kLength + 5;  // ".250Z"
constexpr std::size_t kLevelLength = 4;
// The timestamp, " ", the level, ": ", the category, "[0] ", the message and the line's end.
constexpr std::size_t kLineFrame = kTimestampLength + 1 + kLevelLength + 2 + 4 + 1;

char* PutUtcTimestamp(char* out, std::chrono::system_clock::time_point time) noexcept {
  using namespace std::chrono;
  thread_local SecondText cache;
  const auto ms = floor<milliseconds>(time);
  const auto second = floor<seconds>(ms);
  if (second != cache.second) FormatSecond(cache, second);
  out = Put(out, std::string_view(cache.text, SecondText::kLength));
  out[0] = '.';
  PutDigits(out + 1, static_cast<unsigned>((ms - second).count()), 3);
  out[4] = 'Z';
  return out + 5;
}

}  // namespace

std::string_view ShortLevelName(LogLevel level) noexcept {
  constexpr std::array<std::string_view, 7> kNames = {"trce", "dbug", "info", "warn",
                                                      "fail", "crit", "none"};
  const auto index = static_cast<std::size_t>(level);
  return index < kNames.size() ? kNames[index] : std::string_view("????");
}

void AppendUtcTimestamp(std::string& out, std::chrono::system_clock::time_point time) {
  char text[kTimestampLength];
  PutUtcTimestamp(text, time);
  out.append(text, kTimestampLength);
}

std::size_t ConsoleLineSize(std::string_view category, std::string_view message) noexcept {
  return kLineFrame + category.size() + message.size();
}

void WriteConsoleLine(char* out, std::chrono::system_clock::time_point time, LogLevel level,
                      std::string_view category, std::string_view message) noexcept {
  out = PutUtcTimestamp(out, time);
  *out++ = ' ';
  out = Put(out, ShortLevelName(level));
  out = Put(out, ": ");
  out = CopySanitized(out, category);
  out = Put(out, "[0] ");
  out = CopySanitized(out, message);
  *out = '\n';
}

void AppendConsoleLine(std::string& out, std::chrono::system_clock::time_point time, LogLevel level,
                       std::string_view category, std::string_view message) {
  const std::size_t begin = out.size();
  out.resize(begin + ConsoleLineSize(category, message));
  WriteConsoleLine(out.data() + begin, time, level, category, message);
}

void AppendConsoleLines(std::string& out, const LogRecord& record) {
  AppendConsoleLine(out, record.Timestamp(), record.Level(), record.Category(), record.Message());
  bool outermost = true;
  for (const ExceptionInfo& exception : record.Exceptions()) {
    const std::string_view marker = outermost ? "" : " ---> ";
    outermost = false;
    const std::size_t begin = out.size();
    out.resize(begin + kExceptionIndent.size() + marker.size() + exception.type_name.size() + 2 +
               exception.message.size() + 1);
    char* at = Put(out.data() + begin, kExceptionIndent);
    at = Put(at, marker);
    at = CopySanitized(at, exception.type_name);
    at = Put(at, ": ");
    at = CopySanitized(at, exception.message);
    *at = '\n';
  }
}

}  // namespace tallwick::platform::logging
