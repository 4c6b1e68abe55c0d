#include "platform/json/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/core/errors.h"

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

// Decodes one UTF-8 sequence at s[i]; returns its code point and advances i, or U+FFFD for an
// invalid sequence (advancing one byte).
std::uint32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    const std::uint32_t cp = ((b0 & 0x1Fu) << 6) | at(1);
    i += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      i += 3;
      return cp;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const std::uint32_t cp = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  ++i;
  return 0xFFFD;
}

}  // namespace

void WriteString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    std::size_t run = i;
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
    const std::uint32_t cp = DecodeUtf8(s, i);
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
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void WriteDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    throw ArgumentError(
        "value", "Non-finite numbers such as NaN and infinity cannot be written as valid JSON.");
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t epos = text.find('e');
  std::string digits;
  digits.push_back(text[0]);
  if (epos > 1) digits.append(text.substr(2, epos - 2));  // skip '.'
  int exponent = 0;
  std::from_chars(text.data() + epos + 1 + (text[epos + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);
  const int significant = static_cast<int>(digits.size());
  const int integer_digits = exponent + 1;
  if (negative) out.push_back('-');
  const bool use_exponent = exponent < -4 || (integer_digits > 15 && integer_digits > significant);
  if (use_exponent) {
    out.push_back(digits[0]);
    if (significant > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('E');
    out.push_back(exponent < 0 ? '-' : '+');
    const int a = exponent < 0 ? -exponent : exponent;
    if (a < 10) out.push_back('0');
    WriteInt64(out, a);
  } else if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (integer_digits >= significant) {
    out.append(digits);
    out.append(static_cast<std::size_t>(integer_digits - significant), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(integer_digits));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(integer_digits), std::string::npos);
  }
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
  if (after_name_) {
    after_name_ = false;
    return;
  }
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

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace tallwick::platform::json
