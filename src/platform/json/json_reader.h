#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/json_error.h"

namespace tallwick::platform::json {

enum class JsonTokenType : std::uint8_t {
  None,
  StartObject,
  EndObject,
  StartArray,
  EndArray,
  PropertyName,
  String,
  Number,
  True,
  False,
  Null,
};

struct JsonReaderOptions {
  int max_depth = 64;
};

// A strict, forward-only pull reader over UTF-8 JSON text (RFC 8259): no comments, no trailing
// commas, no named number literals, strings checked for valid UTF-8 and valid escapes, nesting
// bounded by max_depth, exactly one top-level value followed only by white space. Every syntax
// error throws JsonError naming the position. A leading UTF-8 byte-order mark is skipped.
class JsonReader {
 public:
  explicit JsonReader(std::string_view utf8, JsonReaderOptions options = {});

  // Advances to the next token. Returns false once the top-level value is complete and only
  // white space remains.
  bool Read();
  // Read(), but the end of the input is an error.
  void ReadNext();

  JsonTokenType TokenType() const noexcept { return token_; }
  // String or property name: the bytes between the quotes, escapes unprocessed.
  // Number: the number's text.
  std::string_view ValueSpan() const noexcept { return {data_ + value_start_, value_length_}; }
  bool ValueIsEscaped() const noexcept { return escaped_; }
  // The unescaped text of the current string or property name.
  std::string GetString() const;
  void CopyString(std::string& out) const;
  // Whether the current string or property name equals text (after unescaping); ASCII letters
  // compared without regard to case when ignore_case is set.
  bool ValueTextEquals(std::string_view text, bool ignore_case = false) const;

  // Number accessors: false when the number is not an integer literal in range.
  bool TryGetInt32(std::int32_t& value) const noexcept;
  bool TryGetInt64(std::int64_t& value) const noexcept;
  // False when the number does not fit a finite double.
  bool TryGetDouble(double& value) const noexcept;

  // Number of open objects and arrays; a container's own start and end tokens report the depth
  // outside it.
  int CurrentDepth() const noexcept { return depth_; }
  std::size_t TokenStartIndex() const noexcept { return token_start_; }

  // On a property name: skips its value. On the start of an object or array: moves to its end.
  // On any other token: does nothing.
  void Skip();

  // Throws JsonError with the given message at the current token's position.
  [[noreturn]] void FailAtToken(std::string message) const;

 private:
  [[noreturn]] void FailAt(std::size_t offset, std::string message) const;
  void SkipWhiteSpace() noexcept;
  void ReadValueToken();
  void ReadStringToken(JsonTokenType type);
  void ReadNumberToken();
  void ReadLiteral(std::string_view literal, JsonTokenType type);
  void Push(bool is_array);
  bool InArray() const noexcept { return (array_bits_ >> (depth_ - 1)) & 1U; }

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  JsonReaderOptions options_;
  JsonTokenType token_ = JsonTokenType::None;
  std::size_t token_start_ = 0;
  std::size_t value_start_ = 0;
  std::size_t value_length_ = 0;
  bool escaped_ = false;
  bool done_ = false;
  int depth_ = 0;
  std::uint64_t array_bits_ = 0;  // bit d-1 set when the container at depth d is an array
};

// Decodes the JSON escapes of a string's raw content (as ValueSpan gives it) and appends the
// UTF-8 result. The content must have been validated by JsonReader.
void AppendUnescaped(std::string_view raw, std::string& out);

}  // namespace tallwick::platform::json
