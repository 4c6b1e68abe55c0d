#pragma once

// Parameters of a media type (RFC 9110, 8.3.1): `type "/" subtype *( OWS ";" OWS parameter )`,
// where a parameter's value is a token or a quoted string.

#include <optional>
#include <string>
#include <string_view>

namespace tallwick::platform::http {

// The value of the "charset" parameter of a Content-Type value (name compared without regard to
// case, a quoted string unquoted); nullopt when it has none or its value is empty.
std::optional<std::string> CharsetOf(std::string_view content_type);

}  // namespace tallwick::platform::http
