#pragma once

#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <utility>

namespace tallwick::platform {

// A signed duration counted in ticks of 100 nanoseconds (the resolution of DateTimeOffset).
// Construction from larger units and the arithmetic operators saturate at MinValue/MaxValue
// instead of overflowing.
class TimeSpan {
 public:
  static constexpr std::int64_t kTicksPerMillisecond = 10'000;
  static constexpr std::int64_t kTicksPerSecond = 1'000 * kTicksPerMillisecond;
  static constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
  static constexpr std::int64_t kTicksPerHour = 60 * kTicksPerMinute;
  static constexpr std::int64_t kTicksPerDay = 24 * kTicksPerHour;

  // The tick as a std::chrono duration.
  using Duration = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;

  constexpr TimeSpan() = default;

  static constexpr TimeSpan Zero() noexcept { return {}; }
  static constexpr TimeSpan MinValue() noexcept {
    return FromTicks(std::numeric_limits<std::int64_t>::min());
  }
  static constexpr TimeSpan MaxValue() noexcept {
    return FromTicks(std::numeric_limits<std::int64_t>::max());
  }

  static constexpr TimeSpan FromTicks(std::int64_t ticks) noexcept {
    TimeSpan t;
    t.ticks_ = ticks;
    return t;
  }
  // Whole units only: FromSeconds(1.5) does not compile; use FromMilliseconds(1500) or a
  // std::chrono duration instead.
  template <std::integral T>
  static constexpr TimeSpan FromMilliseconds(T value) noexcept {
    return Scaled(value, kTicksPerMillisecond);
  }
  template <std::integral T>
  static constexpr TimeSpan FromSeconds(T value) noexcept {
    return Scaled(value, kTicksPerSecond);
  }
  template <std::integral T>
  static constexpr TimeSpan FromMinutes(T value) noexcept {
    return Scaled(value, kTicksPerMinute);
  }
  template <std::integral T>
  static constexpr TimeSpan FromHours(T value) noexcept {
    return Scaled(value, kTicksPerHour);
  }
  template <std::integral T>
  static constexpr TimeSpan FromDays(T value) noexcept {
    return Scaled(value, kTicksPerDay);
  }
  // Any std::chrono duration, truncated toward zero to whole ticks.
  template <class Rep, class Period>
  static constexpr TimeSpan FromDuration(std::chrono::duration<Rep, Period> d) noexcept {
    return FromTicks(std::chrono::duration_cast<Duration>(d).count());
  }

  // The invariant text form [ws][-]{d | [d.]hh:mm[:ss[.fffffff]]}[ws]: a bare integer counts
  // days; hours 0-23, minutes and seconds 0-59 (one or two digits each), days up to 10675199,
  // a fraction of 1 to 7 digits. Returns nullopt for any other text or a value out of range.
  static std::optional<TimeSpan> TryParse(std::string_view text) noexcept;
  // As TryParse; throws FormatError naming the text.
  static TimeSpan Parse(std::string_view text);

  constexpr std::int64_t Ticks() const noexcept { return ticks_; }

  // Components of the value, each carrying the value's sign.
  constexpr std::int64_t Days() const noexcept { return ticks_ / kTicksPerDay; }
  constexpr int Hours() const noexcept { return static_cast<int>(ticks_ / kTicksPerHour % 24); }
  constexpr int Minutes() const noexcept { return static_cast<int>(ticks_ / kTicksPerMinute % 60); }
  constexpr int Seconds() const noexcept { return static_cast<int>(ticks_ / kTicksPerSecond % 60); }
  constexpr int Milliseconds() const noexcept {
    return static_cast<int>(ticks_ / kTicksPerMillisecond % 1000);
  }

  double TotalDays() const noexcept { return Total(kTicksPerDay); }
  double TotalHours() const noexcept { return Total(kTicksPerHour); }
  double TotalMinutes() const noexcept { return Total(kTicksPerMinute); }
  double TotalSeconds() const noexcept { return Total(kTicksPerSecond); }
  double TotalMilliseconds() const noexcept { return Total(kTicksPerMillisecond); }

  constexpr Duration ToDuration() const noexcept { return Duration(ticks_); }
  // Converted to another std::chrono duration, truncated toward zero (duration_cast).
  template <class D>
  constexpr D To() const noexcept {
    return std::chrono::duration_cast<D>(ToDuration());
  }

  // The absolute value; MinValue saturates to MaxValue.
  constexpr TimeSpan Abs() const noexcept { return ticks_ >= 0 ? *this : -*this; }

  // Invariant text form [-][d.]hh:mm:ss[.fffffff]: days only when not zero, the fraction with all
  // seven digits only when not zero.
  std::string ToString() const;
  void AppendTo(std::string& out) const;

  constexpr TimeSpan operator-() const noexcept {
    return FromTicks(ticks_ == std::numeric_limits<std::int64_t>::min()
                         ? std::numeric_limits<std::int64_t>::max()
                         : -ticks_);
  }
  friend constexpr TimeSpan operator+(TimeSpan a, TimeSpan b) noexcept {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a.ticks_, b.ticks_, &r))
      return b.ticks_ > 0 ? MaxValue() : MinValue();
    return FromTicks(r);
  }
  friend constexpr TimeSpan operator-(TimeSpan a, TimeSpan b) noexcept {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a.ticks_, b.ticks_, &r))
      return b.ticks_ < 0 ? MaxValue() : MinValue();
    return FromTicks(r);
  }
  friend constexpr TimeSpan operator*(TimeSpan a, std::int64_t factor) noexcept {
    return Scaled(a.ticks_, factor);
  }
  friend constexpr TimeSpan operator*(std::int64_t factor, TimeSpan a) noexcept {
    return a * factor;
  }
  // Division truncates toward zero; the divisor must not be zero.
  friend constexpr TimeSpan operator/(TimeSpan a, std::int64_t divisor) noexcept {
    if (divisor == -1) return -a;
    return FromTicks(a.ticks_ / divisor);
  }
  constexpr TimeSpan& operator+=(TimeSpan other) noexcept { return *this = *this + other; }
  constexpr TimeSpan& operator-=(TimeSpan other) noexcept { return *this = *this - other; }

  friend constexpr auto operator<=>(const TimeSpan&, const TimeSpan&) = default;

 private:
  template <std::integral T>
  static constexpr TimeSpan Scaled(T value, std::int64_t factor) noexcept {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(value, factor, &r)) {
      const bool negative = std::cmp_less(value, 0) != (factor < 0);
      return negative ? MinValue() : MaxValue();
    }
    return FromTicks(r);
  }
  double Total(std::int64_t ticks_per_unit) const noexcept {
    return static_cast<double>(ticks_) / static_cast<double>(ticks_per_unit);
  }

  std::int64_t ticks_ = 0;
};

}  // namespace tallwick::platform
