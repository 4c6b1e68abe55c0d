/*
 * Defines the two naming profiles and the non-template scalar readers and writers that the
 * templates in json_mapping.h call for each member. Readers check the current token's kind and
 * convert it, and on any mismatch they throw through FailConversion with the target type's name.
 * Writers append JSON text straight to the output string.
 */
#include "models/json/json_mapping.h"

#include "platform/core/text.h"

namespace tallwick::models {

const JsonProfile& JsonProfile::Controller() noexcept {
  // Both flags off: names are matched exactly and written as declared.
  static const JsonProfile profile{false, false};
  return profile;
}

const JsonProfile& JsonProfile::Hub() noexcept {
  // Both flags on. NameMatches tests ignore_case first, so names are matched ignoring case, while
  // WrittenName still lowers the first letter.
  static const JsonProfile profile{true, true};
  return profile;
}

}  // namespace tallwick::models

namespace tallwick::models::json_mapping {
namespace {

// The string's text without copying when it holds no escapes.
std::string_view StringText(const JsonReader& r, std::string& buffer) {
  // The result may point into buffer, which must outlive it.
  if (!r.ValueIsEscaped()) return r.ValueSpan();
  r.CopyString(buffer);
  return buffer;
}

}  // namespace

void FailConversion(const JsonReader& reader, std::string_view type_name) {
  // Throws through the reader at the current token, e.g. "The JSON value could not be converted to
  // Int32.", and never returns.
  reader.FailAtToken("The JSON value could not be converted to " + std::string(type_name) + ".");
}

void ReadValue(ReadContext& c, std::string& value) {
  const JsonTokenType t = c.reader.TokenType();
  // null is refused here; a nullable member is an optional, whose reader handles null first.
  if (t != JsonTokenType::String) FailConversion(c.reader, "String");
  c.reader.CopyString(value);
}

void ReadValue(ReadContext& c, bool& value) {
  const JsonTokenType t = c.reader.TokenType();
  if (t == JsonTokenType::True) {
    value = true;
  } else if (t == JsonTokenType::False) {
    value = false;
  } else {
    FailConversion(c.reader, "Boolean");
  }
}

void ReadValue(ReadContext& c, std::int32_t& value) {
  // The token must be a number that the reader can give as an Int32; any other number fails as
  // well.
  if (c.reader.TokenType() != JsonTokenType::Number || !c.reader.TryGetInt32(value)) {
    FailConversion(c.reader, "Int32");
  }
}

void ReadValue(ReadContext& c, std::int64_t& value) {
  if (c.reader.TokenType() != JsonTokenType::Number || !c.reader.TryGetInt64(value)) {
    FailConversion(c.reader, "Int64");
  }
}

void ReadValue(ReadContext& c, double& value) {
  if (c.reader.TokenType() != JsonTokenType::Number || !c.reader.TryGetDouble(value)) {
    FailConversion(c.reader, "Double");
  }
}

void ReadValue(ReadContext& c, Guid& value) {
  if (c.reader.TokenType() != JsonTokenType::String) FailConversion(c.reader, "Guid");
  std::string buffer;
  const auto parsed = Guid::TryParse(StringText(c.reader, buffer));
  if (!parsed) FailConversion(c.reader, "Guid");
  value = *parsed;
}

void ReadValue(ReadContext& c, DateTimeOffset& value) {
  if (c.reader.TokenType() != JsonTokenType::String) FailConversion(c.reader, "DateTimeOffset");
  std::string buffer;
  const auto parsed = DateTimeOffset::TryParseIso8601(StringText(c.reader, buffer));
  if (!parsed) FailConversion(c.reader, "DateTimeOffset");
  value = *parsed;
}

void WriteValue(WriteContext& c, const std::string& value) {
  platform::json::WriteString(c.out, value);
}

void WriteValue(WriteContext& c, bool value) {
  c.out.append(value ? "true" : "false");
}

void WriteValue(WriteContext& c, std::int32_t value) {
  platform::json::WriteInt64(c.out, value);
}

void WriteValue(WriteContext& c, std::int64_t value) {
  platform::json::WriteInt64(c.out, value);
}

void WriteValue(WriteContext& c, double value) {
  platform::json::WriteDouble(c.out, value);
}

void WriteValue(WriteContext& c, const Guid& value) {
  const std::size_t at = c.out.size();
  // One resize makes room for both quotes and the kTextLength characters, and FormatTo then writes
  // in place between the quotes.
  c.out.resize(at + Guid::kTextLength + 2);
  c.out[at] = '"';
  value.FormatTo(c.out.data() + at + 1);
  c.out[at + Guid::kTextLength + 1] = '"';
}

void WriteValue(WriteContext& c, const DateTimeOffset& value) {
  c.out.push_back('"');
  value.AppendIso8601(c.out);
  c.out.push_back('"');
}

bool NameMatches(std::string_view key, std::string_view declared,
                 const JsonProfile& profile) noexcept {
  // Keys of different lengths never match, and an empty key never matches, even an empty declared
  // name.
  if (key.size() != declared.size() || key.empty()) return false;
  if (profile.ignore_case) return platform::EqualsIgnoreCase(key, declared);
  if (profile.camel_case_names) {
    // Only the first character may differ: for declared "RegionId" the key must be "regionId".
    return key[0] == platform::AsciiLower(declared[0]) && key.substr(1) == declared.substr(1);
  }
  return key == declared;
}

std::string WrittenName(std::string_view declared, const JsonProfile& profile) {
  std::string name(declared);
  // "RegionId" becomes "regionId"; a name that already starts in lowercase is unchanged.
  if (profile.camel_case_names && !name.empty()) name[0] = platform::AsciiLower(name[0]);
  return name;
}

}  // namespace tallwick::models::json_mapping
