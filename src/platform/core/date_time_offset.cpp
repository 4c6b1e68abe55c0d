/*
 * Converts between the tick count a DateTimeOffset stores and calendar fields, parses ISO 8601
 * text, and writes the ISO, round-trip and invariant text forms. Calendar work rests on two
 * day-number conversions: DaysFromCivil turns a date into days since 0001-01-01, and CivilFromDays
 * reverses it. Split builds on CivilFromDays to break a clock tick count into a date, hour,
 * minute, second and fraction. FromClock ends in FromUtcTicks, and AddYears and TryParseIso8601
 * build their results through FromClock, so all of them share its range limits. Every text form
 * splits ClockTicks, the UTC ticks shifted by the offset, so the text shows the local clock time.
 */
#include "platform/core/date_time_offset.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace tallwick::platform {
namespace {

// Days since 0001-01-01 for a proleptic Gregorian date (H. Hinnant's days_from_civil, shifted).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // January and February count as months of the previous year, so the leap day falls at the end of
  // the year and one formula for doy covers every month.
  y -= m <= 2 ? 1 : 0;
  // Floor division for negative years, so that each era is a whole 400-year cycle of 146097 days
  // and yoe stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 counts the days in the year before month mp. For example, March has mp 0
  // and gets 0, and April has mp 1 and gets 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080. Then 4 * 146097 +
  // 135080 = 719468, so days_since_1970 is 0 and the result is 719162.
  const std::int64_t days_since_1970 = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  return days_since_1970 + 719162;  // 0001-01-01 .. 1970-01-01
}

struct Civil {
  int year;
  unsigned month;
  unsigned day;
};

// Reverses DaysFromCivil. It moves to the March-based origin, finds the era, the year within it
// and the day within that year, and then maps the March-based month back to 1..12. January and
// February move into the next year.
constexpr Civil CivilFromDays(std::int64_t days_since_0001) noexcept {
  std::int64_t z = days_since_0001 - 719162 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The terms around doe remove the leap days, so that dividing by 365 lands in the right year.
  // For example, doe 146096, the last day of an era, gives (146096 - 100 + 4 - 1) / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<int>(y + (m <= 2 ? 1 : 0)), m, d};
}

constexpr bool IsLeap(int y) noexcept {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1..12 because kDays is indexed with m - 1. FromClock checks the month before calling,
// and Split always yields 1..12.
constexpr int DaysInMonth(int y, int m) noexcept {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

struct Parts {
  Civil date;
  int hour, minute, second;
  std::int64_t fraction;  // ticks within the second
};

// Plain / and % give the day and the time of day only for a non-negative count. Example: one day
// plus 90 minutes plus 5 ticks gives 0001-01-02, hour 1, minute 30, second 0, fraction 5.
Parts Split(std::int64_t clock_ticks) noexcept {
  const std::int64_t days = clock_ticks / DateTimeOffset::kTicksPerDay;
  std::int64_t rest = clock_ticks % DateTimeOffset::kTicksPerDay;
  Parts p{CivilFromDays(days), 0, 0, 0, 0};
  p.fraction = rest % DateTimeOffset::kTicksPerSecond;
  rest /= DateTimeOffset::kTicksPerSecond;
  p.second = static_cast<int>(rest % 60);
  rest /= 60;
  p.minute = static_cast<int>(rest % 60);
  p.hour = static_cast<int>(rest / 60);
  return p;
}

// v must be 0..99, or the digits are not decimal characters.
void Put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Zero-padded, so year 42 is written as 0042.
void Put4(std::string& out, int v) {
  Put2(out, v / 100);
  Put2(out, v % 100);
}

// An offset of zero is written as +00:00 and never as Z.
void PutOffset(std::string& out, int offset_minutes) {
  out.push_back(offset_minutes < 0 ? '-' : '+');
  const int a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  Put2(out, a / 60);
  out.push_back(':');
  Put2(out, a % 60);
}

void PutDateTime(std::string& out, const Parts& p) {
  Put4(out, p.date.year);
  out.push_back('-');
  Put2(out, static_cast<int>(p.date.month));
  out.push_back('-');
  Put2(out, static_cast<int>(p.date.day));
  out.push_back('T');
  Put2(out, p.hour);
  out.push_back(':');
  Put2(out, p.minute);
  out.push_back(':');
  Put2(out, p.second);
}

// All seven digits are filled from the least significant end, so leading zeros survive. For
// example, 5000000 becomes .5000000, or .5 when trimmed. Trimming a zero fraction writes nothing,
// not even the dot.
void PutFraction7(std::string& out, std::int64_t fraction, bool trim) {
  char digits[7];
  for (int i = 6; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  int len = 7;
  if (trim) {
    while (len > 0 && digits[len - 1] == '0')
      --len;
    if (len == 0) return;
  }
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(len));
}

// Reads exactly n digits at s[pos]; -1 on failure.
int Digits(std::string_view s, std::size_t pos, std::size_t n) noexcept {
  // The length is checked first, so s[pos + i] never reads past the end, and a short string fails
  // the same way as a non-digit.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Both the instant and its clock time are checked, because an offset can push an in-range instant
// out of range. For example, 0001-01-01T00:00Z at offset -60 has clock ticks of -36000000000 and
// is rejected.
std::optional<DateTimeOffset> DateTimeOffset::FromUtcTicks(std::int64_t utc_ticks,
                                                           int offset_minutes) noexcept {
  if (offset_minutes < -kMaxOffsetMinutes || offset_minutes > kMaxOffsetMinutes)
    return std::nullopt;
  if (utc_ticks < 0 || utc_ticks > kMaxTicks) return std::nullopt;
  const std::int64_t clock = utc_ticks + offset_minutes * kTicksPerMinute;
  if (clock < 0 || clock > kMaxTicks) return std::nullopt;
  return DateTimeOffset(utc_ticks, offset_minutes);
}

// Each field is validated, clock ticks are built, and the offset is subtracted to get UTC;
// FromUtcTicks does the final range check. Example: 2000-01-01T00:00 at +02:00 becomes UTC
// 1999-12-31T22:00.
std::optional<DateTimeOffset> DateTimeOffset::FromClock(int year, int month, int day, int hour,
                                                        int minute, int second,
                                                        std::int64_t fraction_ticks,
                                                        int offset_minutes) noexcept {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  if (fraction_ticks < 0 || fraction_ticks >= kTicksPerSecond) return std::nullopt;
  const std::int64_t clock =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kTicksPerDay +
      ((hour * 60 + minute) * 60LL + second) * kTicksPerSecond + fraction_ticks;
  return FromUtcTicks(clock - offset_minutes * kTicksPerMinute, offset_minutes);
}

// Example: ms 0 gives kUnixEpochTicks, which is 1970-01-01T00:00:00+00:00.
DateTimeOffset DateTimeOffset::FromUnixTimeMilliseconds(std::int64_t ms) noexcept {
  return DateTimeOffset(kUnixEpochTicks + ms * kTicksPerMillisecond, 0);
}

// duration_cast truncates toward zero, so precision finer than 100 ns is dropped.
DateTimeOffset DateTimeOffset::FromTimePoint(std::chrono::system_clock::time_point tp) noexcept {
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
          tp.time_since_epoch())
          .count();
  return DateTimeOffset(kUnixEpochTicks + ticks, 0);
}

DateTimeOffset DateTimeOffset::UtcNow() noexcept {
  return FromTimePoint(std::chrono::system_clock::now());
}

// Example: one tick before 1970 gives -((1 + 9999) / 10000), which is -1 ms; truncating division
// would give 0.
std::int64_t DateTimeOffset::ToUnixTimeMilliseconds() const noexcept {
  const std::int64_t t = utc_ticks_ - kUnixEpochTicks;
  // Floor division, so instants before 1970 round towards the past.
  return t >= 0 ? t / kTicksPerMillisecond
                : -((-t + kTicksPerMillisecond - 1) / kTicksPerMillisecond);
}

std::chrono::system_clock::time_point DateTimeOffset::ToTimePoint() const noexcept {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          Ticks(utc_ticks_ - kUnixEpochTicks)));
}

// Saturates in two steps. First, UTC ticks stay within 0..kMaxTicks; each bound is compared before
// the sum is formed, so the addition cannot overflow. Second, the instant is pulled back so the
// clock time at the current offset stays in range too. For example, at offset +60 the upper limit
// is kMaxTicks - 36000000000.
DateTimeOffset DateTimeOffset::AddTicks(std::int64_t ticks) const noexcept {
  std::int64_t t = utc_ticks_;
  if (ticks > 0) {
    t = ticks > kMaxTicks - t ? kMaxTicks : t + ticks;
  } else if (ticks < 0) {
    t = -ticks > t ? 0 : t + ticks;
  }
  const std::int64_t off = offset_minutes_ * kTicksPerMinute;
  if (t + off < 0) t = -off;
  if (t + off > kMaxTicks) t = kMaxTicks - off;
  return DateTimeOffset(t, offset_minutes_);
}

// Works on the clock time, so the local date and time are kept, and the day is clamped to the new
// month's length. For example, 2024-02-29 plus one year is 2025-02-28. If FromClock rejects the
// result because the offset moves it out of range, the value saturates in the direction of travel.
DateTimeOffset DateTimeOffset::AddYears(int years) const noexcept {
  const Parts p = Split(ClockTicks());
  int year = p.date.year + years;
  if (year < 1) return MinValue();
  if (year > 9999) return MaxValue();
  const int day =
      std::min(static_cast<int>(p.date.day), DaysInMonth(year, static_cast<int>(p.date.month)));
  const auto result = FromClock(year, static_cast<int>(p.date.month), day, p.hour, p.minute,
                                p.second, p.fraction, offset_minutes_);
  return result ? *result : (years > 0 ? MaxValue() : MinValue());
}

// The fields sit at fixed positions: the date at 0..9, 'T' at 10, hh:mm at 11..15, then optional
// :ss and a fraction, then the zone. Example: 2024-05-01T08:30:15.25+02:00 yields fraction 2500000
// and offset 120.
std::optional<DateTimeOffset> DateTimeOffset::TryParseIso8601(std::string_view s) noexcept {
  // 42 = 19 for the date and time with seconds, 1 for the dot, 16 fraction digits and 6 for
  // +hh:mm.
  if (s.size() < 10 || s.size() > 42) return std::nullopt;
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  if (year < 0 || month < 0 || day < 0 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  std::int64_t fraction = 0;
  std::size_t pos = 10;
  bool has_time = false;
  if (pos < s.size()) {
    if (s[pos] != 'T') return std::nullopt;
    hour = Digits(s, pos + 1, 2);
    minute = Digits(s, pos + 4, 2);
    if (hour < 0 || minute < 0 || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
    pos += 6;
    has_time = true;
    if (pos < s.size() && s[pos] == ':') {
      second = Digits(s, pos + 1, 2);
      if (second < 0) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        // Digits past the seventh are checked but dropped, so the fraction is truncated, not
        // rounded.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (n < 7) fraction = fraction * 10 + (s[pos] - '0');
          ++n;
          ++pos;
        }
        if (n == 0 || n > 16) return std::nullopt;
        // Pads to seven digits, so ".25" becomes 2500000 ticks.
        for (std::size_t i = n; i < 7; ++i)
          fraction *= 10;
      }
    }
  }
  std::optional<int> offset;
  if (pos < s.size()) {
    if (!has_time) return std::nullopt;
    const char c = s[pos];
    if (c == 'Z') {
      offset = 0;
      ++pos;
    } else if (c == '+' || c == '-') {
      const int oh = Digits(s, pos + 1, 2);
      if (oh < 0) return std::nullopt;
      int om = 0;
      pos += 3;
      // "+hh" alone is accepted; anything after it must be ":mm".
      if (pos < s.size()) {
        if (s[pos] != ':') return std::nullopt;
        om = Digits(s, pos + 1, 2);
        if (om < 0 || om > 59) return std::nullopt;
        pos += 3;
      }
      // The hours are not bounded here; FromUtcTicks later rejects totals beyond
      // kMaxOffsetMinutes, so "+15" fails there.
      const int total = oh * 60 + om;
      offset = c == '-' ? -total : total;
    } else {
      return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
  }
  // With no zone suffix, the fields are first validated at offset zero only to obtain clock ticks,
  // and then the machine's local offset at that clock time is applied. For example, 09:00 in a
  // +01:00 zone becomes 08:00 UTC.
  if (!offset) {
    auto probe = FromClock(year, month, day, hour, minute, second, fraction, 0);
    if (!probe) return std::nullopt;
    offset = LocalOffsetMinutesAtClock(probe->ClockTicks());
  }
  return FromClock(year, month, day, hour, minute, second, fraction, *offset);
}

// Example: UTC 10:00 at offset +120 is written as ...T12:00:00+02:00.
void DateTimeOffset::AppendIso8601(std::string& out) const {
  const Parts p = Split(ClockTicks());
  PutDateTime(out, p);
  PutFraction7(out, p.fraction, /*trim=*/true);
  PutOffset(out, offset_minutes_);
}

std::string DateTimeOffset::ToIso8601() const {
  std::string s;
  // 33 is the longest result: 19 for the date and time, 8 for a dot and seven digits, and 6 for
  // the offset.
  s.reserve(33);
  AppendIso8601(s);
  return s;
}

std::string DateTimeOffset::ToRoundTripString() const {
  std::string s;
  s.reserve(33);
  const Parts p = Split(ClockTicks());
  PutDateTime(s, p);
  PutFraction7(s, p.fraction, /*trim=*/false);
  PutOffset(s, offset_minutes_);
  return s;
}

void DateTimeOffset::AppendInvariant(std::string& out) const {
  char text[kInvariantTextLength];
  FormatInvariantTo(text);
  out.append(text, kInvariantTextLength);
}

// The cache is keyed on the UTC second and the offset, which together fix the whole text because
// the text has no fraction. Being thread_local, it needs no lock. Its initial second of -1 never
// matches a non-negative tick count.
void DateTimeOffset::FormatInvariantTo(char* text) const noexcept {
  // This runs for every access-log entry, and entries made one after another nearly always share
  // the second: each thread keeps the text of the last second it wrote.
  struct LastText {
    std::int64_t second = -1;
    int offset_minutes = 0;
    char text[kInvariantTextLength];
  };
  thread_local LastText last;
  const std::int64_t second = utc_ticks_ / kTicksPerSecond;
  if (second == last.second && offset_minutes_ == last.offset_minutes) {
    std::memcpy(text, last.text, kInvariantTextLength);
    return;
  }
  FormatInvariantSecond(text);
  // The cache is updated only after a full format, so it always holds complete text.
  std::memcpy(last.text, text, kInvariantTextLength);
  last.second = second;
  last.offset_minutes = offset_minutes_;
}

void DateTimeOffset::FormatInvariantSecond(char* text) const noexcept {
  const Parts p = Split(ClockTicks());
  // The template fixes the separators and the 26-character width with no terminator, and the digit
  // positions are then overwritten. Example: 2024-03-05T14:07:09 at -90 becomes 03/05/2024
  // 14:07:09 -01:30.
  std::memcpy(text, "MM/DD/YYYY hh:mm:ss +hh:mm", kInvariantTextLength);
  const auto put2 = [text](std::size_t at, int v) {
    text[at] = static_cast<char>('0' + v / 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  put2(0, static_cast<int>(p.date.month));
  put2(3, static_cast<int>(p.date.day));
  put2(6, p.date.year / 100);
  put2(8, p.date.year % 100);
  put2(11, p.hour);
  put2(14, p.minute);
  put2(17, p.second);
  const int offset = offset_minutes_ < 0 ? -offset_minutes_ : offset_minutes_;
  text[20] = offset_minutes_ < 0 ? '-' : '+';
  put2(21, offset / 60);
  put2(24, offset % 60);
}

std::string DateTimeOffset::ToInvariantString() const {
  std::string s;
  AppendInvariant(s);
  return s;
}

int LocalOffsetMinutesAtClock(std::int64_t clock_ticks) noexcept {
  // Treat the clock time as if it were UTC, then correct by the zone's offset near that instant.
  const std::time_t as_utc = static_cast<std::time_t>(
      (clock_ticks - DateTimeOffset::kUnixEpochTicks) / DateTimeOffset::kTicksPerSecond);
  auto offset_at = [](std::time_t t) -> long {
    std::tm tm{};
    // A failed conversion counts as offset zero; tm_gmtoff is in seconds east of UTC.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
  };
  const long first = offset_at(as_utc);
  // The second lookup is taken at as_utc - first, an estimate of the real UTC instant, so it
  // reports the offset in force there; near a transition it can differ from the first. Example: in
  // a +60 zone, clock 12:00 gives 3600 s, the lookup at 11:00Z gives 3600 s, and the result is 60.
  const long second = offset_at(as_utc - first);
  return static_cast<int>(second / 60);
}

}  // namespace tallwick::platform
