#pragma once

// The request target of an HTTP request line (RFC 9112 §3.2) or an HTTP/2 :path, split into the
// decoded path and the raw query.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::platform::http {

struct RequestTarget {
  // Percent-decoded, except "%2F" which stays encoded so that it never splits a segment; dot
  // segments removed (RFC 3986 §5.2.4). "*" for the asterisk form.
  std::string path;
  // The raw query with its leading "?", or empty.
  std::string query;
  // The authority of an absolute-form target ("http://host:8080/x"), else empty.
  std::string authority;
  bool absolute_form = false;
};

// Parses origin form ("/a?b"), absolute form with the http or https scheme, and "*" for OPTIONS.
// False for anything else, invalid percent-encoding, an encoded NUL byte, or a space, control
// byte or DEL anywhere in the target (each protocol's parser refuses them before; this function
// is the last word on what may be written again upstream).
//
// A request target carries no fragment, so "#" is not a delimiter here. In the query it is kept as
// data, as widely used servers do ("?q=a#b" has the query "?q=a#b"; whoever turns it into a URI
// again encodes it as "%23"). Before the query (in the path or the authority) it is refused: no
// client sends it there, and a proxy that read the path up to it would route another path than an
// upstream that took it as data or cut it off.
bool ParseRequestTarget(std::string_view target, std::string_view method, RequestTarget& out);

// CONNECT asks for a tunnel, which this server never opens: both protocols answer it with 501
// before the application sees it.
constexpr bool IsConnectMethod(std::string_view method) noexcept {
  return method == "CONNECT";
}

// Removes "." and ".." segments from an absolute path, in place.
void RemoveDotSegments(std::string& path);

// The segments of the target's path as the client wrote them (percent-encodings kept), after the
// dot-segment removal of ParseRequestTarget (a segment that decodes to "." or ".." counts as one):
// segment i here is the one that segment i of the decoded path was decoded from, so a value taken
// from the decoded path (where "%2F" stays encoded and "%252F" reads the same) can be decoded
// exactly once from its own text. "/" gives one empty segment. Empty for "*" and for a target
// ParseRequestTarget refuses.
std::vector<std::string_view> RawPathSegments(std::string_view target);

// Percent-decodes `text` once, "%2F" included. Nullopt for an invalid escape or an encoded NUL.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace tallwick::platform::http
