/*
 * Tokenises UTF-8 JSON text in place. Each Read call moves pos_ over one token and records its
 * type and start, plus value_start_ and value_length_ for strings, numbers and literals, without
 * copying. The previous token decides what may follow. depth_ and array_bits_ track open
 * containers so that separators and closers can be checked, and done_ marks a complete top-level
 * value so that trailing bytes fail. Strings are validated on the first pass and unescaped only on
 * demand through AppendUnescaped when escaped_ is set. Every failure throws JsonError with the
 * 0-based line and byte computed from the failing offset.
 */
#include "platform/json/json_reader.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

#include "platform/core/text.h"
#include "platform/core/utf8.h"

namespace tallwick::platform::json {
namespace {

// Bytes a string scan must stop at: the quote, the backslash, controls and non-ASCII.
constexpr std::array<bool, 256> MakeStringStops() {
  // Marks bytes 0x00 to 0x1F and 0x80 to 0xFF, plus the quote and the backslash; the string scan
  // passes every other byte with one lookup.
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i)
    t[static_cast<std::size_t>(i)] = true;
  for (int i = 0x80; i < 0x100; ++i)
    t[static_cast<std::size_t>(i)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr auto kStringStops = MakeStringStops();

constexpr bool IsWhiteSpace(char c) noexcept {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
constexpr bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}
// Bytes that may end a number or literal. A colon is not one, so "1:" fails.
constexpr bool IsDelimiter(char c) noexcept {
  return IsWhiteSpace(c) || c == ',' || c == '}' || c == ']';
}

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A printable ASCII byte is shown as itself and any other byte as 0xNN; a tab shows as 0x09.
std::string Show(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string(1, c);
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("0x") + kHex[u >> 4] + kHex[u & 0xF];
}

// Expects four hex digits that were already checked, either by read_hex4 or by the earlier pass of
// ReadStringToken.
std::uint32_t Hex4(const char* p) noexcept {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v = (v << 4) | static_cast<std::uint32_t>(HexDigit(p[i]));
  return v;
}

}  // namespace

JsonReader::JsonReader(std::string_view utf8, JsonReaderOptions options)
    : data_(utf8.data()), size_(utf8.size()), options_(options) {
  // The depth limit of 64 matches the 64 bits of array_bits_, one for each open container.
  assert(options_.max_depth > 0 && options_.max_depth <= 64);
  // A leading UTF-8 byte order mark is skipped; FailAt still counts byte positions from the start
  // of the buffer.
  if (size_ >= 3 && static_cast<unsigned char>(data_[0]) == 0xEF &&
      static_cast<unsigned char>(data_[1]) == 0xBB &&
      static_cast<unsigned char>(data_[2]) == 0xBF) {
    pos_ = 3;
  }
}

void JsonReader::FailAt(std::size_t offset, std::string message) const {
  std::int64_t line = 0;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < size_; ++i) {
    if (data_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw JsonError(std::move(message), line, static_cast<std::int64_t>(offset - line_start));
}

void JsonReader::FailAtToken(std::string message) const {
  FailAt(token_start_, std::move(message));
}

void JsonReader::SkipWhiteSpace() noexcept {
  while (pos_ < size_ && IsWhiteSpace(data_[pos_]))
    ++pos_;
}

// Like Read, but end of data is an error; used where another token must follow.
void JsonReader::ReadNext() {
  if (!Read()) FailAt(pos_, "Expected a JSON token, but instead reached end of data.");
}

// Returns false only once a complete top-level value has been read and only whitespace remains;
// any other trailing byte throws.
bool JsonReader::Read() {
  SkipWhiteSpace();
  if (done_) {
    if (pos_ < size_) {
      FailAt(pos_, "'" + Show(data_[pos_]) +
                       "' is invalid after a single JSON value. Expected end of data.");
    }
    return false;
  }
  // The data ended before the document did: either no token was read at all, or a container is
  // still open.
  if (pos_ >= size_) {
    if (token_ == JsonTokenType::None) {
      FailAt(pos_,
             "The input does not contain any JSON tokens. Expected the input to start with a valid "
             "JSON token, while isFinalBlock is true.");
    }
    FailAt(pos_,
           "Expected depth to be zero at the end of the JSON payload. There is an open JSON object "
           "or array that should be closed.");
  }

  const char c = data_[pos_];
  // Dispatches on the previous token. After nothing or a property name, a value must follow. Right
  // after an opener, the container may close at once. After any completed value, a comma or a
  // closer must follow.
  switch (token_) {
    case JsonTokenType::None:
    case JsonTokenType::PropertyName:
      ReadValueToken();
      break;
    case JsonTokenType::StartObject:
      if (c == '}') {
        token_start_ = pos_++;
        token_ = JsonTokenType::EndObject;
        --depth_;
      } else if (c == '"') {
        ReadStringToken(JsonTokenType::PropertyName);
      } else {
        FailAt(pos_, "'" + Show(c) + "' is an invalid start of a property name. Expected a '\"'.");
      }
      break;
    case JsonTokenType::StartArray:
      if (c == ']') {
        token_start_ = pos_++;
        token_ = JsonTokenType::EndArray;
        --depth_;
      } else {
        ReadValueToken();
      }
      break;
    default: {
      // A value is complete inside a container: a separator or the container's end follows.
      const bool in_array = InArray();
      if (c == ',') {
        ++pos_;
        SkipWhiteSpace();
        if (pos_ >= size_) {
          FailAt(pos_,
                 "Expected depth to be zero at the end of the JSON payload. There is an open JSON "
                 "object or array that should be closed.");
        }
        const char n = data_[pos_];
        if (in_array) {
          // Trailing commas are rejected; [1,] fails at the ].
          if (n == ']') {
            FailAt(pos_,
                   "The JSON array contains a trailing comma at the end which is not supported in "
                   "this mode.");
          }
          ReadValueToken();
        } else {
          if (n == '}') {
            FailAt(pos_,
                   "The JSON object contains a trailing comma at the end which is not supported in "
                   "this mode.");
          }
          if (n != '"') {
            FailAt(pos_,
                   "'" + Show(n) + "' is an invalid start of a property name. Expected a '\"'.");
          }
          ReadStringToken(JsonTokenType::PropertyName);
        }
      } else if (c == '}' || c == ']') {
        // The closer must match the innermost container, so ] inside an object or } inside an
        // array fails.
        if ((c == ']') != in_array) {
          FailAt(pos_, "'" + Show(c) + "' is invalid without a matching open.");
        }
        token_start_ = pos_++;
        token_ = c == '}' ? JsonTokenType::EndObject : JsonTokenType::EndArray;
        --depth_;
      } else {
        FailAt(pos_,
               "'" + Show(c) + "' is invalid after a value. Expected either ',', '}', or ']'.");
      }
      break;
    }
  }

  // The colon is consumed together with the property name, so the next Read starts on the value.
  if (token_ == JsonTokenType::PropertyName) {
    SkipWhiteSpace();
    if (pos_ >= size_ || data_[pos_] != ':') {
      FailAt(pos_, pos_ >= size_ ? std::string("Expected a ':' after a property name, but instead "
                                               "reached end of data.")
                                 : "'" + Show(data_[pos_]) +
                                       "' is invalid after a property name. Expected a ':'.");
    }
    ++pos_;
  } else if (depth_ == 0 && token_ != JsonTokenType::StartObject &&
             token_ != JsonTokenType::StartArray) {
    // A token that leaves depth_ at zero completes the document, and further Read calls only check
    // for trailing data.
    done_ = true;
  }
  return true;
}

// Refuses to go past max_depth. It then records the container kind in bit depth_ before the
// increment, so bit k describes the container at depth k+1. Example: [{ sets bit 0 and clears bit
// 1.
void JsonReader::Push(bool is_array) {
  if (depth_ >= options_.max_depth) {
    FailAt(pos_, "The maximum configured depth of " + std::to_string(options_.max_depth) +
                     " has been exceeded. Cannot read next JSON " +
                     (is_array ? "array." : "object."));
  }
  const std::uint64_t bit = std::uint64_t{1} << depth_;
  array_bits_ = is_array ? (array_bits_ | bit) : (array_bits_ & ~bit);
  ++depth_;
}

void JsonReader::ReadValueToken() {
  const char c = data_[pos_];
  token_start_ = pos_;
  // Clears the escape flag left by an earlier string token.
  escaped_ = false;
  switch (c) {
    case '{':
      Push(false);
      ++pos_;
      token_ = JsonTokenType::StartObject;
      return;
    case '[':
      Push(true);
      ++pos_;
      token_ = JsonTokenType::StartArray;
      return;
    case '"':
      ReadStringToken(JsonTokenType::String);
      return;
    case 't':
      ReadLiteral("true", JsonTokenType::True);
      return;
    case 'f':
      ReadLiteral("false", JsonTokenType::False);
      return;
    case 'n':
      ReadLiteral("null", JsonTokenType::Null);
      return;
    default:
      if (c == '-' || IsDigit(c)) {
        ReadNumberToken();
        return;
      }
      FailAt(pos_, "'" + Show(c) + "' is an invalid start of a value.");
  }
}

// Matches the literal byte by byte. On a mismatch the error quotes the text up to and including
// the first wrong byte, so "tru!" is shown as 'tru!'.
void JsonReader::ReadLiteral(std::string_view literal, JsonTokenType type) {
  const std::size_t start = pos_;
  std::size_t i = 0;
  while (i < literal.size() && pos_ + i < size_ && data_[pos_ + i] == literal[i])
    ++i;
  if (i != literal.size()) {
    FailAt(start + i, "'" + std::string(data_ + start, std::min(size_ - start, i + 1)) +
                          "' is an invalid JSON literal. Expected the literal '" +
                          std::string(literal) + "'.");
  }
  pos_ += literal.size();
  // A literal must be followed by a delimiter or end of data, so "truex" fails.
  if (pos_ < size_ && !IsDelimiter(data_[pos_])) {
    FailAt(pos_, "'" + Show(data_[pos_]) +
                     "' is invalid after a value. Expected either ',', '}', or ']'.");
  }
  token_ = type;
  value_start_ = start;
  value_length_ = literal.size();
}

// Checks the JSON number grammar without converting: an optional minus, then 0 or digits with no
// leading zero, then an optional fraction and exponent, each needing at least one digit. -0.5e+3
// passes; 01 and 1. fail.
void JsonReader::ReadNumberToken() {
  const std::size_t start = pos_;
  auto need_digit = [&](std::size_t at) {
    if (at >= size_) FailAt(at, "Expected a digit ('0'-'9'), but instead reached end of data.");
    if (!IsDigit(data_[at])) {
      FailAt(at, "'" + Show(data_[at]) +
                     "' is invalid within a number, immediately after a sign "
                     "character ('+' or '-'), a decimal point or an exponent. Expected a digit "
                     "('0'-'9').");
    }
  };
  if (data_[pos_] == '-') ++pos_;
  need_digit(pos_);
  if (data_[pos_] == '0') {
    ++pos_;
    if (pos_ < size_ && IsDigit(data_[pos_])) {
      FailAt(pos_, "Invalid leading zero before '" + Show(data_[pos_]) + "'.");
    }
  } else {
    while (pos_ < size_ && IsDigit(data_[pos_]))
      ++pos_;
  }
  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    need_digit(pos_);
    while (pos_ < size_ && IsDigit(data_[pos_]))
      ++pos_;
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    need_digit(pos_);
    while (pos_ < size_ && IsDigit(data_[pos_]))
      ++pos_;
  }
  if (pos_ < size_ && !IsDelimiter(data_[pos_])) {
    FailAt(pos_,
           "'" + Show(data_[pos_]) + "' is an invalid end of a number. Expected a delimiter.");
  }
  token_ = JsonTokenType::Number;
  value_start_ = start;
  value_length_ = pos_ - start;
}

// Scans to the closing quote, checking escapes, surrogate pairs, control bytes and UTF-8
// sequences, but stores only the raw span between the quotes. escaped_ tells later readers whether
// AppendUnescaped is needed.
void JsonReader::ReadStringToken(JsonTokenType type) {
  token_start_ = pos_;
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  bool escaped = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data_);
  for (;;) {
    // Runs of plain ASCII are skipped with one table lookup per byte.
    while (pos_ < size_ && !kStringStops[bytes[pos_]])
      ++pos_;
    if (pos_ >= size_) FailAt(pos_, "Expected end of string, but instead reached end of data.");
    const unsigned char c = bytes[pos_];
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (pos_ + 1 >= size_)
        FailAt(pos_ + 1, "Expected end of string, but instead reached end of data.");
      const char e = data_[pos_ + 1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          pos_ += 2;
          continue;
        case 'u':
          break;
        default:
          FailAt(pos_ + 1, "'" + Show(e) +
                               "' is not a valid escapable character within a JSON string. "
                               "The string should be correctly escaped.");
      }
      auto read_hex4 = [&](std::size_t at) -> std::uint32_t {
        for (std::size_t i = 0; i < 4; ++i) {
          if (at + i >= size_)
            FailAt(at + i, "Expected end of string, but instead reached end of data.");
          if (HexDigit(data_[at + i]) < 0) {
            FailAt(at + i, "'" + Show(data_[at + i]) +
                               "' is not a hex digit following '\\u' within "
                               "a JSON string. The string should be correctly escaped.");
          }
        }
        return Hex4(data_ + at);
      };
      const std::uint32_t unit = read_hex4(pos_ + 2);
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        FailAt(pos_, "Cannot read invalid UTF-16 JSON text as string. Invalid surrogate value.");
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (pos_ + 7 >= size_ || data_[pos_ + 6] != '\\' || data_[pos_ + 7] != 'u') {
          FailAt(pos_, "Cannot read invalid UTF-16 JSON text as string. Invalid surrogate value.");
        }
        const std::uint32_t low = read_hex4(pos_ + 8);
        if (low < 0xDC00 || low > 0xDFFF) {
          FailAt(pos_, "Cannot read invalid UTF-16 JSON text as string. Invalid surrogate value.");
        }
        pos_ += 12;
      } else {
        pos_ += 6;
      }
      continue;
    }
    if (c < 0x20) {
      FailAt(pos_,
             "'" + Show(static_cast<char>(c)) +
                 "' is invalid within a JSON string. The string should be correctly escaped.");
    }
    // A non-ASCII byte must start a complete, well-formed UTF-8 sequence, which is consumed whole.
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(std::string_view(data_, size_), pos_, cp);
    if (n == 0) FailAt(pos_, "Cannot read invalid UTF-8 JSON text as string.");
    pos_ += n;
  }
  token_ = type;
  value_start_ = start;
  value_length_ = pos_ - start;
  escaped_ = escaped;
  ++pos_;  // closing quote
}

// On a property name, moves to its value first. On an opener, reads until depth_ falls below its
// level at the opener, which leaves the matching closer as the current token. A scalar is left as
// it is.
void JsonReader::Skip() {
  if (token_ == JsonTokenType::PropertyName) ReadNext();
  if (token_ != JsonTokenType::StartObject && token_ != JsonTokenType::StartArray) return;
  const int target = depth_ - 1;
  do {
    ReadNext();
  } while (depth_ > target);
}

std::string JsonReader::GetString() const {
  std::string s;
  CopyString(s);
  return s;
}

// An unescaped string is copied straight from the input; an escaped one is decoded.
void JsonReader::CopyString(std::string& out) const {
  out.clear();
  if (!escaped_) {
    out.assign(data_ + value_start_, value_length_);
    return;
  }
  AppendUnescaped(ValueSpan(), out);
}

// Compares the decoded value, unescaping into a temporary buffer only when needed.
bool JsonReader::ValueTextEquals(std::string_view text, bool ignore_case) const {
  std::string buffer;
  std::string_view value = ValueSpan();
  if (escaped_) {
    AppendUnescaped(value, buffer);
    value = buffer;
  }
  return ignore_case ? EqualsIgnoreCase(value, text) : value == text;
}

// Rejects any number with a fraction or exponent, even 1.0 or 1e2, and lets from_chars reject
// values outside the int64 range.
bool JsonReader::TryGetInt64(std::int64_t& value) const noexcept {
  const std::string_view s = ValueSpan();
  if (token_ != JsonTokenType::Number) return false;
  for (char c : s) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc{} && ptr == s.data() + s.size();
}

// Narrows through the 64-bit parse and fails outside the int32 range.
bool JsonReader::TryGetInt32(std::int32_t& value) const noexcept {
  std::int64_t v = 0;
  if (!TryGetInt64(v) || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

bool JsonReader::TryGetDouble(double& value) const noexcept {
  if (token_ != JsonTokenType::Number) return false;
  const std::string_view s = ValueSpan();
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not a finite double.
    bool negative_exponent = false;
    // from_chars reports overflow and underflow with the same error, so the exponent sign tells
    // them apart: 1e-400 gives 0.0, -1e-400 gives -0.0, and 1e400 returns false.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      if ((s[i] == 'e' || s[i] == 'E') && s[i + 1] == '-') negative_exponent = true;
    }
    if (!negative_exponent) return false;
    value = s.front() == '-' ? -0.0 : 0.0;
    return true;
  }
  // The whole span must parse, and the result must be finite.
  return ec == std::errc{} && ptr == s.data() + s.size() && std::isfinite(value);
}

void AppendUnescaped(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t next = raw.find('\\', i);
    if (next == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, next - i));
    const char e = raw[next + 1];
    i = next + 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = Hex4(raw.data() + i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const std::uint32_t low = Hex4(raw.data() + i + 2);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, static_cast<char32_t>(cp));
        break;
      }
      // The quote, the backslash and the slash decode to themselves.
      default:
        out.push_back(e);
        break;
    }
  }
}

}  // namespace tallwick::platform::json
