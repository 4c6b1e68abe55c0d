/*
 * Formats the current UTC second as an IMF-fixdate into a per-thread 29-byte buffer. It reformats
 * only when std::time moves to a new second, so later calls in the same second just read the clock
 * and return the same view.
 */
#include "platform/http/common/http_date.h"

#include <array>
#include <ctime>

namespace tallwick::platform::http {
namespace {

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void PutTwoDigits(char* out, int value) noexcept {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::string_view CurrentHttpDate() noexcept {
  static thread_local std::time_t formatted_second = -1;
  // 29 bytes, one for each character of "Sun, 06 Nov 1994 08:49:37 GMT"; the writes below cover
  // every byte, and no terminator is kept.
  static thread_local std::array<char, 29> text{};
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    std::tm utc{};
    // gmtime_r fills the caller's tm, so threads never share gmtime's static result.
    gmtime_r(&now, &utc);
    char* out = text.data();
    kDays[utc.tm_wday].copy(out, 3);
    out[3] = ',';
    out[4] = ' ';
    PutTwoDigits(out + 5, utc.tm_mday);
    out[7] = ' ';
    kMonths[utc.tm_mon].copy(out + 8, 3);
    out[11] = ' ';
    const int year = utc.tm_year + 1900;
    // The year goes out as two digit pairs, so 1994 is written as "19" and then "94".
    PutTwoDigits(out + 12, year / 100);
    PutTwoDigits(out + 14, year % 100);
    out[16] = ' ';
    PutTwoDigits(out + 17, utc.tm_hour);
    out[19] = ':';
    PutTwoDigits(out + 20, utc.tm_min);
    out[22] = ':';
    PutTwoDigits(out + 23, utc.tm_sec);
    std::string_view(" GMT").copy(out + 25, 4);
    formatted_second = now;
  }
  return std::string_view(text.data(), text.size());
}

}  // namespace tallwick::platform::http
