#pragma once

// How a log argument becomes text: FormatLogValue(value, format, out) appends the value's text to
// out and returns its kind. The format is the placeholder's format ("F2", "o"); a format that a
// type does not know gives its default text.
//
// Built in:
//   bool                    True / False
//   integers                decimal; "F<n>" adds n zero decimals
//   float, double           shortest round-trip text; "F<n>" fixed, rounded half away from zero
//   strings, char           as is; a null C string as "(null)"
//   std::optional           "(null)" when empty, otherwise the value
//   std::chrono::duration   [-][d.]hh:mm:ss[.fffffff]
//   Guid                    36 lower-case characters; "N" for 32 without hyphens
//   DateTimeOffset          MM/dd/yyyy HH:mm:ss +hh:mm; "o" for the round-trip form
//   ranges                  the elements' texts joined by ", "
//
// Other types, in this order of preference: a specialization of LogValueFormatter<T> with
//   static LogValueKind Format(const T&, std::string_view format, std::string& out);
// a free ToString(const T&) found by argument-dependent lookup; a member ToString(); for an
// enumeration without either, its number.

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <ranges>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/core/date_time_offset.h"
#include "platform/core/guid.h"
#include "platform/logging/invariant_text.h"
#include "platform/logging/log_value.h"

namespace tallwick::platform::logging {

// Specialize for full control over a type's text.
template <typename T>
struct LogValueFormatter {};

inline constexpr std::string_view kNullText = "(null)";

template <typename T>
LogValueKind FormatLogValue(const T& value, std::string_view format, std::string& out);

namespace detail {

template <typename T>
concept HasFormatterSpecialization = requires(const T& v, std::string_view f, std::string& out) {
  { LogValueFormatter<T>::Format(v, f, out) } -> std::same_as<LogValueKind>;
};

template <typename T>
concept HasFreeToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept HasMemberToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string_view>;
};

// std::filesystem::path and the like, which are also ranges of themselves.
template <typename T>
concept HasNativeText = requires(const T& v) {
  { v.native() } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept CharPointer =
    std::is_pointer_v<T> && std::is_same_v < std::remove_cv_t<std::remove_pointer_t<T>>,
char > ;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <typename>
inline constexpr bool kAlwaysFalse = false;

// Ticks of 100 ns, truncated toward zero and saturated at the ends of the 64-bit range.
template <typename Rep, typename Period>
std::int64_t ToTicks(std::chrono::duration<Rep, Period> d) noexcept {
  using Scale = std::ratio_divide<Period, std::ratio<1, 10'000'000>>;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if constexpr (std::is_floating_point_v<Rep>) {
    const long double ticks = static_cast<long double>(d.count()) * Scale::num / Scale::den;
    if (std::isnan(ticks)) return 0;
    if (ticks >= static_cast<long double>(kMax)) return kMax;
    if (ticks <= static_cast<long double>(kMin)) return kMin;
    return static_cast<std::int64_t>(ticks);
  } else {
    if constexpr (std::is_unsigned_v<Rep>) {
      if (d.count() > static_cast<std::make_unsigned_t<std::int64_t>>(kMax)) return kMax;
    }
    const auto count = static_cast<std::int64_t>(d.count());
    if (count > kMax / Scale::num) return kMax;
    if (count < kMin / Scale::num) return kMin;
    return count * Scale::num / Scale::den;
  }
}

template <typename R>
LogValueKind FormatRange(const R& range, std::string& out) {
  bool first = true;
  for (const auto& element : range) {
    if (!first) out.append(", ");
    first = false;
    FormatLogValue(element, {}, out);
  }
  return LogValueKind::String;
}

}  // namespace detail

template <typename T>
LogValueKind FormatLogValue(const T& value, std::string_view format, std::string& out) {
  if constexpr (detail::HasFormatterSpecialization<T>) {
    return LogValueFormatter<T>::Format(value, format, out);
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    out.append(kNullText);
    return LogValueKind::Null;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value.has_value()) {
      out.append(kNullText);
      return LogValueKind::Null;
    }
    return FormatLogValue(*value, format, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "True" : "False");
    return LogValueKind::Boolean;
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(value);
    return LogValueKind::String;
  } else if constexpr (std::is_integral_v<T>) {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    if (const auto decimals = ParseFixedFormat(format)) {
      AppendFixed(out, static_cast<Wide>(value), *decimals);
    } else {
      AppendInteger(out, static_cast<Wide>(value));
    }
    return LogValueKind::Integer;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (const auto decimals = ParseFixedFormat(format)) {
      AppendFixed(out, static_cast<double>(value), *decimals);
    } else if constexpr (std::is_same_v<T, float>) {
      AppendShortest(out, value);
    } else {
      AppendShortest(out, static_cast<double>(value));
    }
    return LogValueKind::Double;
  } else if constexpr (detail::CharPointer<T>) {
    if (value == nullptr) {
      out.append(kNullText);
      return LogValueKind::Null;
    }
    out.append(value);
    return LogValueKind::String;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(value));
    return LogValueKind::String;
  } else if constexpr (detail::IsDuration<T>::value) {
    AppendTimeSpan(out, detail::ToTicks(value));
    return LogValueKind::String;
  } else if constexpr (detail::HasFreeToString<T>) {
    out.append(std::string_view(ToString(value)));
    return LogValueKind::String;
  } else if constexpr (detail::HasMemberToString<T>) {
    out.append(std::string_view(value.ToString()));
    return LogValueKind::String;
  } else if constexpr (std::is_enum_v<T>) {
    return FormatLogValue(static_cast<std::underlying_type_t<T>>(value), format, out);
  } else if constexpr (detail::HasNativeText<T>) {
    out.append(std::string_view(value.native()));
    return LogValueKind::String;
  } else if constexpr (std::ranges::input_range<const T>) {
    return detail::FormatRange(value, out);
  } else {
    static_assert(detail::kAlwaysFalse<T>,
                  "no log text for this type: specialize LogValueFormatter<T> or provide ToString");
  }
}

template <>
struct LogValueFormatter<Guid> {
  static LogValueKind Format(const Guid& value, std::string_view format, std::string& out) {
    if (format == "N" || format == "n") {
      out.append(value.ToStringN());
    } else {
      value.AppendTo(out);
    }
    return LogValueKind::String;
  }
};

template <>
struct LogValueFormatter<DateTimeOffset> {
  static LogValueKind Format(const DateTimeOffset& value, std::string_view format,
                             std::string& out) {
    if (format == "o" || format == "O") {
      out.append(value.ToRoundTripString());
    } else {
      value.AppendInvariant(out);
    }
    return LogValueKind::String;
  }
};

}  // namespace tallwick::platform::logging
