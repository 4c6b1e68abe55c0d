#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::platform::json {

// Appends a JSON string literal (with quotes). Escaping is conservative: '"' and the
// HTML-sensitive characters < > & ' + ` as \u0022 style escapes, '\\' as "\\\\", the usual short
// escapes for \b \f \n \r \t, other controls and DEL as \u00XX, and every non-ASCII character as
// \uXXXX (UTF-16 code units, surrogate pairs above U+FFFF). Invalid UTF-8 is written as \uFFFD.
void WriteString(std::string& out, std::string_view utf8);
void WriteInt64(std::string& out, std::int64_t value);
// The shortest text that reads back to the same double; exponent form ("5E-05", "1E+15") below
// 1e-4 and when the integer digits exceed both 15 and the significant digits. Throws
// ArgumentError for NaN and infinities.
void WriteDouble(std::string& out, double value);
// The double's text as WriteDouble gives it, for text forms outside JSON.
std::string FormatDouble(double value);
// A property name ready to append: "\"name\":" (escaped as WriteString does).
std::string EncodePropertyName(std::string_view name);

// A small writer for compact JSON documents assembled by hand (hub messages, test fixtures).
// Commas are placed automatically.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& StartObject();
  JsonWriter& EndObject();
  JsonWriter& StartArray();
  JsonWriter& EndArray();
  JsonWriter& PropertyName(std::string_view name);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int64(std::int64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Appends already encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

 private:
  void BeforeValue();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_name_ = false;
};

}  // namespace tallwick::platform::json
