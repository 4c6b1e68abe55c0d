#include "platform/http/common/media_type.h"

#include <algorithm>

#include "platform/http/common/http_chars.h"

namespace tallwick::platform::http {
namespace {

// Reads a quoted string that begins at text[0] (the opening quote) and returns its value; `text`
// is left after the closing quote (or at its end when none comes).
std::string ReadQuoted(std::string_view& text) {
  std::string value;
  std::size_t i = 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value.push_back(text[i]);
  }
  text.remove_prefix(i < text.size() ? i + 1 : i);
  return value;
}

}  // namespace

std::optional<std::string> CharsetOf(std::string_view content_type) {
  std::string_view rest =
      content_type.substr(std::min(content_type.find(';'), content_type.size()));
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";"
    const std::size_t equals = rest.find_first_of("=;");
    if (equals == std::string_view::npos || rest[equals] == ';') {
      rest.remove_prefix(equals == std::string_view::npos ? rest.size() : equals);
      continue;  // a parameter without a value
    }
    const std::string_view name = TrimOws(rest.substr(0, equals));
    rest.remove_prefix(equals + 1);
    rest = TrimOws(rest);
    std::string value;
    if (rest.starts_with('"')) {
      value = ReadQuoted(rest);
    } else {
      value = TrimOws(rest.substr(0, rest.find(';')));
    }
    rest.remove_prefix(std::min(rest.find(';'), rest.size()));
    if (EqualsIgnoreCase(name, "charset")) {
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace tallwick::platform::http
