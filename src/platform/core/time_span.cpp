/*
 * Parses and formats TimeSpan in its invariant text form. TryParse trims white space, reads the
 * fields left to right through Cursor, checks their ranges and combines them into ticks with an
 * overflow check; Parse wraps it and throws on failure. AppendTo splits the unsigned magnitude
 * into days, hours, minutes, seconds and a tick fraction and writes them; ToString returns what
 * AppendTo writes.
 */
#include "platform/core/time_span.h"

#include "platform/core/errors.h"
#include "platform/core/text.h"

namespace tallwick::platform {
namespace {

// 10,675,199 days are 9,223,371,936,000,000,000 ticks, below the int64 maximum, so checking days
// against this bound before multiplying keeps days * kTicksPerDay from overflowing.
constexpr std::int64_t kMaxDays = 10'675'199;  // the whole days of MaxValue
constexpr std::size_t kMaxFractionDigits = 7;

// A left-to-right reader over the trimmed text.
class Cursor {
 public:
  explicit Cursor(std::string_view s) noexcept : s_(s) {}

  bool AtEnd() const noexcept { return pos_ == s_.size(); }
  bool Accept(char c) noexcept {
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Reads a run of 1 to max_digits decimal digits; false when there is none or it is longer.
  bool Digits(std::size_t max_digits, std::int64_t& value, std::size_t& count) noexcept {
    value = 0;
    count = 0;
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Fails as soon as the run grows past max_digits rather than stopping there, so "123" in a
      // two-digit field rejects the text instead of reading 12.
      if (++count > max_digits) return false;
      value = value * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    return count > 0;
  }
  bool Digits(std::size_t max_digits, std::int64_t& value) noexcept {
    std::size_t count = 0;
    return Digits(max_digits, value, count);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Days are written without padding, the other fields with two digits.
void Put2(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::optional<TimeSpan> TimeSpan::TryParse(std::string_view text) noexcept {
  Cursor in(TrimWhiteSpace(text));
  const bool negative = in.Accept('-');

  std::int64_t first = 0;
  std::size_t first_digits = 0;
  // Eight digits, because kMaxDays has eight; a bare nine-digit number fails here.
  if (!in.Digits(8, first, first_digits)) return std::nullopt;
  std::int64_t days = 0;
  std::int64_t time_of_day = 0;  // ticks
  if (in.AtEnd()) {
    days = first;  // a bare integer counts days
  } else {
    std::int64_t hours = 0;
    if (in.Accept('.')) {
      days = first;
      if (!in.Digits(2, hours)) return std::nullopt;
    } else {
      // Without a dot the first number is the hours, so "123:00" fails while "1.23:00" is one day
      // and 23 hours.
      if (first_digits > 2) return std::nullopt;
      hours = first;
    }
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t fraction = 0;
    if (!in.Accept(':') || !in.Digits(2, minutes)) return std::nullopt;
    if (in.Accept(':')) {
      if (!in.Digits(2, seconds)) return std::nullopt;
      if (in.Accept('.')) {
        std::size_t count = 0;
        if (!in.Digits(kMaxFractionDigits, fraction, count)) return std::nullopt;
        // Scales the fraction to seven digits of ticks: ".5" reads 5 with count 1 and becomes
        // 5,000,000 ticks, half a second.
        for (; count < kMaxFractionDigits; ++count)
          fraction *= 10;
      }
    }
    // Trailing characters are rejected, and the ranges are checked only after every field has been
    // read.
    if (!in.AtEnd() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    time_of_day =
        hours * kTicksPerHour + minutes * kTicksPerMinute + seconds * kTicksPerSecond + fraction;
  }
  if (days > kMaxDays) return std::nullopt;

  std::int64_t ticks = 0;
  // Days are within bounds but the time of day can still push the sum past the maximum:
  // "10675199.23:59:59" gives 9,223,372,799,990,000,000 ticks, so it returns nullopt.
  if (__builtin_add_overflow(days * kTicksPerDay, time_of_day, &ticks)) return std::nullopt;
  // The sum is never negative, so negating it cannot overflow; as a result, MinValue's own
  // magnitude is not accepted.
  return FromTicks(negative ? -ticks : ticks);
}

TimeSpan TimeSpan::Parse(std::string_view text) {
  if (auto value = TryParse(text)) return *value;
  throw FormatError("String '" + std::string(text) +
                    "' was not recognized as a valid TimeSpan in the form "
                    "[-][d.]hh:mm[:ss[.fffffff]].");
}

void TimeSpan::AppendTo(std::string& out) const {
  // Unsigned magnitude, so that MinValue has one too.
  std::uint64_t rest =
      ticks_ < 0 ? 0 - static_cast<std::uint64_t>(ticks_) : static_cast<std::uint64_t>(ticks_);
  if (ticks_ < 0) out.push_back('-');
  const auto per_second = static_cast<std::uint64_t>(kTicksPerSecond);
  const std::uint64_t fraction = rest % per_second;
  rest /= per_second;
  const std::uint64_t seconds = rest % 60;
  rest /= 60;
  const std::uint64_t minutes = rest % 60;
  rest /= 60;
  const std::uint64_t hours = rest % 24;
  const std::uint64_t days = rest / 24;
  // Days appear only when not zero and are not padded: one and a half days give "1.12:00:00".
  if (days != 0) {
    out += std::to_string(days);
    out.push_back('.');
  }
  Put2(out, hours);
  out.push_back(':');
  Put2(out, minutes);
  out.push_back(':');
  Put2(out, seconds);
  if (fraction != 0) {
    out.push_back('.');
    // The fraction is left-padded to seven digits and keeps its trailing zeros: 5000 ticks give
    // ".0005000".
    const std::string digits = std::to_string(fraction);
    out.append(kMaxFractionDigits - digits.size(), '0');
    out += digits;
  }
}

std::string TimeSpan::ToString() const {
  std::string s;
  AppendTo(s);
  return s;
}

}  // namespace tallwick::platform
