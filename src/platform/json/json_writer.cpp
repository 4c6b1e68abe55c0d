/*
 * Appends JSON text to a std::string: quoted strings with conservative escaping, integers,
 * shortest round-trip doubles, and a JsonWriter that places commas by itself. Every JsonWriter
 * value method first calls BeforeValue, which reads and updates one "nothing written yet" flag per
 * open container plus a flag set right after a property name. Start methods push a flag and end
 * methods pop the innermost one, so starts and ends must pair up.
 */
#include "platform/json/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/core/errors.h"
#include "platform/core/number_text.h"
#include "platform/core/utf8.h"

namespace tallwick::platform::json {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// 0: copy as is; 1: needs an escape or UTF-8 decoding.
constexpr std::array<bool, 256> MakeEscapeTable() {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i)
    t[static_cast<std::size_t>(i)] = true;
  for (int i = 0x7F; i < 0x100; ++i)
    t[static_cast<std::size_t>(i)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&', '\'', '+', '`'})
    t[c] = true;
  return t;
}
constexpr auto kNeedsEscape = MakeEscapeTable();

void AppendU(std::string& out, std::uint32_t unit) {
  char buf[6] = {'\\',
                 'u',
                 kHexUpper[(unit >> 12) & 0xF],
                 kHexUpper[(unit >> 8) & 0xF],
                 kHexUpper[(unit >> 4) & 0xF],
                 kHexUpper[unit & 0xF]};
  out.append(buf, 6);
}

}  // namespace

void WriteString(std::string& out, std::string_view s) {
  // A lower bound only; each escape adds more bytes.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    std::size_t run = i;
    // Unmarked bytes are copied as one run instead of byte by byte.
    while (run < s.size() && !kNeedsEscape[bytes[run]])
      ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          AppendU(out, c);
          break;
      }
      continue;
    }
    char32_t cp = 0xFFFD;
    const std::size_t n = DecodeUtf8(s, i, cp);
    // When DecodeUtf8 consumes nothing, U+FFFD is written and one byte is skipped, so the loop
    // always advances.
    if (n == 0) cp = 0xFFFD;
    i += n == 0 ? 1 : n;
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      AppendU(out, 0xD800 + (v >> 10));
      AppendU(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendU(out, cp);
    }
  }
  out.push_back('"');
}

void WriteInt64(std::string& out, std::int64_t value) {
  // The longest int64 text, "-9223372036854775808", is 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void WriteDouble(std::string& out, double value) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(value)) {
    throw ArgumentError(
        "value", "Non-finite numbers such as NaN and infinity cannot be written as valid JSON.");
  }
  AppendShortestDouble(out, value);
}

std::string FormatDouble(double value) {
  std::string s;
  WriteDouble(s, value);
  return s;
}

std::string EncodePropertyName(std::string_view name) {
  std::string s;
  WriteString(s, name);
  s.push_back(':');
  return s;
}

void JsonWriter::BeforeValue() {
  // The value after a property name follows its colon directly, and the name already counted as
  // the container's entry.
  if (after_name_) {
    after_name_ = false;
    return;
  }
  // With no container open this is a top-level value, which takes no comma.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::StartObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::StartArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::PropertyName(std::string_view name) {
  BeforeValue();
  WriteString(out_, name);
  out_.push_back(':');
  after_name_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  WriteString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int64(std::int64_t value) {
  BeforeValue();
  WriteInt64(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  WriteDouble(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

// The text is appended unchecked and counts as one value for comma placement.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace tallwick::platform::json
