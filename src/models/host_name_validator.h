#pragma once

// Whether a host pattern is a one-level wildcard over a proper DNS name ("*.example.com"); the
// host matcher asks before it lets a wildcard key match. Stateless and thread-safe.

#include <optional>
#include <string_view>

namespace tallwick::models::validation {

class HostNameValidator {
 public:
  HostNameValidator() = delete;

  // True only for "*." followed by a DNS host name of at least two labels without a further '*':
  // not a (leniently written) IPv4 address, ASCII characters limited to letters, digits, '-', '_'
  // and '.', labels starting with a letter or digit (or a character at or above U+00A0) and at
  // most 63 characters long, one trailing '.' allowed. The pattern is UTF-8; text that is not
  // valid UTF-8, like every other unusable input (absent included), gives false.
  static bool IsBoundedWildcard(std::optional<std::string_view> pattern) noexcept;
};

}  // namespace tallwick::models::validation
