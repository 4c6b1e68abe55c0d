/*
 * Implements the shared HTTP convention helpers: method normalisation, span naming, default ports,
 * authority splitting, and protocol and status text. Each is a function of its arguments alone.
 * Returned views point into static text, into the argument, or into the caller's StatusText.
 */
#include "platform/telemetry/instrumentation/http_semantic_conventions.h"

#include <charconv>

namespace tallwick::platform::telemetry::instrumentation {

std::string_view NormalizeMethod(std::string_view method, bool* known) noexcept {
  // Returns the table's own view, never the caller's text, and matches case exactly: "get" gives
  // "_OTHER".
  static constexpr std::array<std::string_view, 9> kKnown{
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (const std::string_view candidate : kKnown) {
    if (method == candidate) {
      if (known) *known = true;
      return candidate;
    }
  }
  if (known) *known = false;
  return kOtherError;
}

std::string_view SpanName(std::string_view normalized_method) noexcept {
  return normalized_method == kOtherError ? std::string_view("HTTP") : normalized_method;
}

std::string SpanName(std::string_view normalized_method, std::string_view target) {
  std::string name(SpanName(normalized_method));
  if (!target.empty()) {
    name += ' ';
    name += target;
  }
  return name;
}

std::int64_t DefaultPort(std::string_view scheme) noexcept {
  // Any scheme but "https" gets 80.
  return scheme == "https" ? 443 : 80;
}

HostAndPort SplitAuthority(std::string_view authority, std::int64_t default_port) noexcept {
  HostAndPort result{authority, default_port};
  std::string_view port_text;
  // Bracketed IPv6: "[::1]:8443" gives "::1" and 8443. "[::1", with no closing bracket, returns
  // the whole authority and default_port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return result;
    result.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port_text = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    result.host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  std::int64_t port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port is taken only if it is a number in 1..65535 that uses its whole text. "host:99999" or
  // "host:80x" keeps the trimmed host with default_port.
  if (!port_text.empty() && error == std::errc() && end == port_text.data() + port_text.size() &&
      port > 0 && port < 65536) {
    result.port = port;
  }
  return result;
}

std::string_view ProtocolVersionText(int version) noexcept {
  switch (version) {
    case 10:
      return "1.0";
    case 11:
      return "1.1";
    case 20:
      return "2";
    default:
      return {};
  }
}

StatusText FormatStatus(int status) noexcept {
  StatusText text;
  // Twelve chars hold an int's sign and up to 10 digits: 503 gives "503" with length 3.
  const auto result = std::to_chars(text.digits, text.digits + sizeof text.digits, status);
  text.length = static_cast<std::size_t>(result.ptr - text.digits);
  return text;
}

}  // namespace tallwick::platform::telemetry::instrumentation
