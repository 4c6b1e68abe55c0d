#pragma once

// Replaces the values of sensitive query-string keys before a query string reaches a log line or
// an access-log entry.

#include <span>
#include <string>
#include <string_view>

namespace tallwick::worker::observability {

class QueryStringRedactor {
 public:
  // The query string to log. `query` itself (whatever its encoding, "?" kept) when it is empty,
  // when `keys` is empty or when none of its names matches a key; nothing is allocated then once
  // the calling thread has decoded a name of that length before. Otherwise the query rebuilt into
  // `storage`: "?", the names in the order of their first occurrence (grouped without regard to
  // ASCII case, written as first seen), each "=" and its values joined by "," (a matching name's
  // value "REDACTED"), the pairs joined by "&", names and values percent-encoded as UTF-8.
  // Names are matched against the keys without regard to ASCII case after "+" became a blank and
  // percent-escapes were decoded (an escape that does not decode to UTF-8 stays as written).
  static std::string_view Redact(std::string_view query, std::span<const std::string> keys,
                                 std::string& storage);
};

}  // namespace tallwick::worker::observability
