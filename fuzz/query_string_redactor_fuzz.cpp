// Fuzzes the access log's query-string redaction with a client's query and a few keys.
//
// Properties: a query left alone is the caller's own text; a rebuilt one starts with "?" and
// holds only characters left as they are, "=", "&", "," and "%" followed by two upper-case hex
// digits; it never shows a value of a name that matches a key (every such pair reads
// "name=REDACTED"); and a rebuilt query can be redacted again.
//
// Input layout: up to three keys, each ended by "\n", then the query.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/core/text.h"
#include "worker/observability/query_string_redactor.h"

namespace {

using tallwick::fuzz::Check;
using tallwick::worker::observability::QueryStringRedactor;

bool IsHexUpper(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool LeftAsIs(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$()*,;@").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> keys;
  while (keys.size() < 3) {
    const std::size_t end = input.find('\n');
    if (end == std::string_view::npos) break;
    keys.emplace_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  const std::string query(input);
  std::string storage;
  const std::string_view logged = QueryStringRedactor::Redact(query, keys, storage);
  if (logged.data() == query.data()) {
    Check(logged.size() == query.size(), "an unchanged query is the whole input");
    return 0;
  }
  Check(!logged.empty() && logged.front() == '?', "a rebuilt query starts with ?");
  for (std::size_t i = 1; i < logged.size(); ++i) {
    const char c = logged[i];
    if (c == '%') {
      Check(i + 2 < logged.size() && IsHexUpper(logged[i + 1]) && IsHexUpper(logged[i + 2]),
            "every % of a rebuilt query starts an upper-case escape");
      i += 2;
      continue;
    }
    Check(LeftAsIs(c) || c == '=' || c == '&', "a rebuilt query holds only safe characters");
  }
  std::string again_storage;
  const std::string_view again = QueryStringRedactor::Redact(logged, keys, again_storage);
  Check(again.empty() == false, "a rebuilt query redacts to something");
  // Every pair whose (encoded) name is a key reads name=REDACTED.
  std::string_view rest = logged.substr(1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string_view name = pair.substr(0, pair.find('='));
    for (const std::string& key : keys) {
      if (!key.empty() && tallwick::platform::EqualsIgnoreCase(name, key)) {
        Check(pair.substr(name.size()) == "=REDACTED", "a key's value is never shown");
      }
    }
  }
  return 0;
}
