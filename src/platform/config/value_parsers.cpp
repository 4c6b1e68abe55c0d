/*
 * Parses configuration text into GUIDs, Booleans, integers and flag sets, trimming white space
 * first. Integer parsing is shared by the 32- and 64-bit forms and by the numeric form of flags.
 * Every failure is a FormatError that quotes the text.
 */
#include "platform/config/value_parsers.h"

#include <charconv>
#include <optional>

#include "platform/config/configuration_keys.h"
#include "platform/core/text.h"

namespace tallwick::platform::config {
namespace {

std::string Quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// The hyphenated form of a GUID written with 32 digits and no hyphens.
std::string InsertHyphens(std::string_view digits) {
  std::string text;
  text.reserve(Guid::kTextLength);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Hyphens go before digits 8, 12, 16 and 20, giving groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 12 || i == 16 || i == 20) text.push_back('-');
    text.push_back(digits[i]);
  }
  return text;
}

bool IsHexDigits(std::string_view s) noexcept {
  for (const char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

template <class T>
T ParseInteger(std::string_view text, std::string_view bits) {
  std::string_view digits = TrimWhiteSpace(text);
  // from_chars takes a '-' but no '+'.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  T value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested first so that an overlong number, such as "3000000000" for Int32, gets the range
  // message rather than the format one.
  if (ec == std::errc::result_out_of_range) {
    throw FormatError("The value " + Quoted(text) + " is out of the range of a " +
                      std::string(bits) + "-bit integer.");
  }
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    throw FormatError("The input string " + Quoted(text) + " was not in a correct format.");
  }
  return value;
}

}  // namespace

Guid ParseGuid(std::string_view text) {
  std::string_view t = TrimWhiteSpace(text);
  std::optional<Guid> guid;
  // Thirty-two hex digits are rewritten in hyphenated form, so Guid::TryParse is handed one
  // layout.
  if (t.size() == 32 && IsHexDigits(t)) {
    guid = Guid::TryParse(InsertHyphens(t));
  } else {
    // Braces or parentheses are stripped only when the text is exactly two characters longer than
    // the hyphenated form and the pair matches; "{...)" is left as it is.
    if (t.size() == Guid::kTextLength + 2 &&
        ((t.front() == '{' && t.back() == '}') || (t.front() == '(' && t.back() == ')'))) {
      t = t.substr(1, Guid::kTextLength);
    }
    guid = Guid::TryParse(t);
  }
  if (!guid) {
    throw FormatError("Unrecognized GUID format " + Quoted(text) +
                      ": expected 32 hexadecimal digits, or the 8-4-4-4-12 hyphenated form "
                      "bare or in braces or parentheses.");
  }
  return *guid;
}

bool ParseBoolean(std::string_view text) {
  const std::string_view t = TrimWhiteSpace(text);
  if (KeysEqual(t, "true")) return true;
  if (KeysEqual(t, "false")) return false;
  throw FormatError("String " + Quoted(text) + " was not recognized as a valid Boolean.");
}

std::int64_t ParseInt64(std::string_view text) {
  return ParseInteger<std::int64_t>(text, "64");
}

std::int32_t ParseInt32(std::string_view text) {
  return ParseInteger<std::int32_t>(text, "32");
}

std::int64_t ParseFlags(std::string_view text, std::span<const EnumMember> members) {
  const std::string_view t = TrimWhiteSpace(text);
  if (t.empty()) throw FormatError("An empty value names no enumeration member.");
  // A leading digit or sign selects the numeric form, so "-1" is a number while "x,-1" is parsed
  // as names.
  if ((t.front() >= '0' && t.front() <= '9') || t.front() == '-' || t.front() == '+') {
    return ParseInt64(t);
  }
  std::int64_t combined = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = t.find(',', start);
    const std::string_view name = TrimWhiteSpace(
        t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const EnumMember* found = nullptr;
    for (const EnumMember& member : members) {
      if (KeysEqual(member.name, name)) {
        found = &member;
        break;
      }
    }
    if (found == nullptr) throw FormatError("Requested value " + Quoted(name) + " was not found.");
    // Names combine by OR: with Read = 1 and Write = 2, "read, Write" gives 3.
    combined |= found->value;
    if (comma == std::string_view::npos) return combined;
    start = comma + 1;
  }
}

}  // namespace tallwick::platform::config
