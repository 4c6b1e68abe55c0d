/*
 * Converts between RFC 4514 text and DistinguishedName. Parse hands the text to NameParser, which
 * reads it once with a single cursor: a type up to '=', then a value up to an unquoted separator,
 * adding each pair in text order. ToString joins the attributes with ", " and escapes each value
 * through AppendEscaped, so Parse reads the result back to the same attributes. Every malformed
 * input throws ArgumentError with the whole text in its message.
 */
#include "platform/crypto/distinguished_name.h"

#include "platform/core/errors.h"

namespace tallwick::platform::crypto {
namespace {

// Parse errors always name "name", whatever the caller's own argument is called.
constexpr std::string_view kParam = "name";

// Only space and tab separate tokens; a newline or other control character stays part of a type or
// value.
bool IsSpace(char c) noexcept {
  return c == ' ' || c == '\t';
}

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void Malformed(std::string_view text, std::string_view why) {
  throw ArgumentError(std::string(kParam), "Malformed distinguished name '" + std::string(text) +
                                               "': " + std::string(why) + ".");
}

class NameParser {
 public:
  explicit NameParser(std::string_view text) : text_(text) {}

  DistinguishedName Parse() {
    DistinguishedName name;
    SkipSpaces();
    // Empty or all-space text gives an empty name, not an error.
    if (AtEnd()) return name;
    while (true) {
      std::string type = ParseType();
      std::string value = ParseValue();
      name.Add(std::move(type), std::move(value));
      SkipSpaces();
      if (AtEnd()) break;
      // The loop goes on only after a separator, so "CN=a," fails in ParseType with "expected
      // 'type='".
      const char separator = text_[pos_++];
      if (separator == '+') Malformed(text_, "multi-valued RDNs are not supported");
      if (separator != ',' && separator != ';') Malformed(text_, "expected ','");
    }
    return name;
  }

 private:
  bool AtEnd() const noexcept { return pos_ >= text_.size(); }
  void SkipSpaces() noexcept {
    while (!AtEnd() && IsSpace(text_[pos_]))
      ++pos_;
  }

  std::string ParseType() {
    SkipSpaces();
    const std::size_t start = pos_;
    // A space ends the type too, and the next non-space character must then be '=': "C N=x" fails
    // because 'N' follows "C".
    while (!AtEnd() && text_[pos_] != '=' && !IsSpace(text_[pos_]))
      ++pos_;
    std::string type(text_.substr(start, pos_ - start));
    SkipSpaces();
    if (type.empty() || AtEnd() || text_[pos_] != '=') Malformed(text_, "expected 'type='");
    ++pos_;
    return type;
  }

  std::string ParseValue() {
    SkipSpaces();
    if (!AtEnd() && text_[pos_] == '"') return ParseQuotedValue();
    std::string value;
    std::size_t significant = 0;  // length without trailing unescaped spaces
    while (!AtEnd()) {
      const char c = text_[pos_];
      // Separators end the value without being consumed, so that Parse reads them next.
      if (c == ',' || c == ';' || c == '+') break;
      ++pos_;
      if (c == '\\') {
        value.push_back(ParseEscape());
        significant = value.size();
        continue;
      }
      // Only a value that starts with '"' is quoted; a quote later in an unquoted value is
      // rejected.
      if (c == '"') Malformed(text_, "unexpected '\"'");
      value.push_back(c);
      if (!IsSpace(c)) significant = value.size();
    }
    // Leading spaces were skipped before the loop; this drops trailing unescaped ones.
    value.resize(significant);
    return value;
  }

  std::string ParseQuotedValue() {
    ++pos_;  // opening quote
    std::string value;
    while (true) {
      if (AtEnd()) Malformed(text_, "unterminated quoted value");
      const char c = text_[pos_++];
      if (c == '"') break;
      value.push_back(c == '\\' ? ParseEscape() : c);
    }
    // After the closing quote only spaces may come before the separator; "\"a\"x" then fails in
    // Parse with "expected ','".
    SkipSpaces();
    return value;
  }

  char ParseEscape() {
    if (AtEnd()) Malformed(text_, "dangling '\\'");
    const char c = text_[pos_];
    // A hex digit after '\' begins a pair that must be complete: "\41" gives the byte 4*16+1 = 65,
    // while "\," gives ','.
    if (const int hi = HexValue(c); hi >= 0) {
      if (pos_ + 1 >= text_.size() || HexValue(text_[pos_ + 1]) < 0) {
        Malformed(text_, "bad hex escape");
      }
      pos_ += 2;
      return static_cast<char>(hi * 16 + HexValue(text_[pos_ - 1]));
    }
    ++pos_;
    return c;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

void AppendEscaped(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' ||
                         c == '\\' || c == '=';
    const bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
    if (special || edge) out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

DistinguishedName DistinguishedName::CommonName(std::string common_name) {
  return DistinguishedName({NameAttribute{"CN", std::move(common_name)}});
}

DistinguishedName DistinguishedName::Parse(std::string_view text) {
  return NameParser(text).Parse();
}

DistinguishedName& DistinguishedName::Add(std::string type, std::string value) {
  // Appends at the end with no duplicate check; returns *this so that calls can be chained.
  attributes_.push_back(NameAttribute{std::move(type), std::move(value)});
  return *this;
}

std::string DistinguishedName::ToString() const {
  std::string out;
  for (const auto& attribute : attributes_) {
    // ", " comes before every attribute but the first; an empty name gives "".
    if (!out.empty()) out += ", ";
    out += attribute.type;
    out += '=';
    AppendEscaped(out, attribute.value);
  }
  return out;
}

}  // namespace tallwick::platform::crypto
