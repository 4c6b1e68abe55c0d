#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::platform {

// An instant with 100-nanosecond resolution (ticks since 0001-01-01T00:00:00 UTC) together with
// the offset from UTC, in whole minutes, at which its clock time is read. Two values are equal
// when they name the same instant, whatever their offsets.
class DateTimeOffset {
 public:
  static constexpr std::int64_t kTicksPerMillisecond = 10'000;
  static constexpr std::int64_t kTicksPerSecond = 10'000'000;
  static constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
  static constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
  static constexpr std::int64_t kMaxTicks =
      3'155'378'975'999'999'999;  // 9999-12-31T23:59:59.9999999
  static constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;
  static constexpr int kMaxOffsetMinutes = 14 * 60;

  // The smallest value: 0001-01-01T00:00:00+00:00.
  constexpr DateTimeOffset() = default;

  // From a UTC instant and an offset. Returns nullopt when the instant or its clock time at the
  // offset falls outside years 1 to 9999, or the offset is beyond 14 hours.
  static std::optional<DateTimeOffset> FromUtcTicks(std::int64_t utc_ticks,
                                                    int offset_minutes) noexcept;
  // From a clock time read at the given offset; nullopt for an invalid date or time.
  static std::optional<DateTimeOffset> FromClock(int year, int month, int day, int hour, int minute,
                                                 int second, std::int64_t fraction_ticks,
                                                 int offset_minutes) noexcept;
  static DateTimeOffset FromUnixTimeMilliseconds(std::int64_t ms) noexcept;
  static DateTimeOffset FromTimePoint(std::chrono::system_clock::time_point tp) noexcept;
  static DateTimeOffset UtcNow() noexcept;
  static constexpr DateTimeOffset MinValue() noexcept { return {}; }
  static constexpr DateTimeOffset MaxValue() noexcept { return DateTimeOffset(kMaxTicks, 0); }

  // The ISO 8601 extended forms the controller sends: a date, optionally "T" with hours and
  // minutes, seconds and a fraction of 1 to 16 digits (7 kept), then "Z", "+hh", "+hh:mm" or
  // nothing. Without an offset the machine's local offset at that clock time applies.
  static std::optional<DateTimeOffset> TryParseIso8601(std::string_view text) noexcept;

  std::int64_t UtcTicks() const noexcept { return utc_ticks_; }
  std::int64_t ClockTicks() const noexcept {
    return utc_ticks_ + offset_minutes_ * kTicksPerMinute;
  }
  int OffsetMinutes() const noexcept { return offset_minutes_; }
  std::int64_t ToUnixTimeMilliseconds() const noexcept;
  std::chrono::system_clock::time_point ToTimePoint() const noexcept;
  // The same instant read at offset zero.
  DateTimeOffset ToUniversalTime() const noexcept { return DateTimeOffset(utc_ticks_, 0); }
  // Adds a duration, saturating at the ends of the range.
  DateTimeOffset AddTicks(std::int64_t ticks) const noexcept;
  // Adds calendar years at the same clock time and offset; February 29 becomes February 28 in a
  // year that has none. Saturates at the ends of the range.
  DateTimeOffset AddYears(int years) const noexcept;

  // JSON form: yyyy-MM-ddTHH:mm:ss, a fraction of up to 7 digits with trailing zeros removed (none
  // when zero), then the offset as +hh:mm (never Z).
  void AppendIso8601(std::string& out) const;
  std::string ToIso8601() const;
  // Round-trip form ("o"): always seven fraction digits, offset as +hh:mm.
  std::string ToRoundTripString() const;
  // Invariant text form: MM/dd/yyyy HH:mm:ss +hh:mm.
  void AppendInvariant(std::string& out) const;
  // The same, written to `out`, which has room for kInvariantTextLength characters.
  static constexpr std::size_t kInvariantTextLength = 26;
  void FormatInvariantTo(char* out) const noexcept;
  std::string ToInvariantString() const;

  friend constexpr bool operator==(const DateTimeOffset& a, const DateTimeOffset& b) noexcept {
    return a.utc_ticks_ == b.utc_ticks_;
  }
  friend constexpr auto operator<=>(const DateTimeOffset& a, const DateTimeOffset& b) noexcept {
    return a.utc_ticks_ <=> b.utc_ticks_;
  }

 private:
  constexpr DateTimeOffset(std::int64_t utc, int offset)
      : utc_ticks_(utc), offset_minutes_(offset) {}

  // FormatInvariantTo without the thread's cache of its last second.
  void FormatInvariantSecond(char* out) const noexcept;

  std::int64_t utc_ticks_ = 0;
  int offset_minutes_ = 0;
};

// The offset from UTC, in minutes, of this machine's time zone at the given local clock time
// (ticks since 0001-01-01).
int LocalOffsetMinutesAtClock(std::int64_t clock_ticks) noexcept;

}  // namespace tallwick::platform
