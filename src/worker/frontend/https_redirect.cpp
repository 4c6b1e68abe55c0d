/*
 * Answers plain-HTTP requests for sites that require HTTPS with a 301 to the HTTPS URL.
 * HttpsLocation builds that URL from three parts. The authority is converted to ASCII through
 * libidn2 only when it holds non-ASCII bytes, the decoded path is re-encoded byte by byte, and the
 * query is copied with only '#' escaped.
 */
#include "worker/frontend/https_redirect.h"

#include <idn2.h>

#include <memory>

#include "platform/http/server/http_context.h"
#include "worker/frontend/request_host.h"
#include "worker/state/site_host_info.h"

namespace tallwick::worker::frontend {
namespace {

// The characters a URI path may hold unescaped are the unreserved ones, the sub-delims, ':', '@'
// and '/'. '%' is not among them, so a literal percent in the decoded path comes out as "%25".
bool IsPathChar(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':  // sub-delims
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

void AppendEncodedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsPathChar(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high nibble is written first, then the low one. For example, a space (0x20) gives
      // "%20", and a UTF-8 lead byte 0xC3 gives "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// The authority with an internationalised name in its ASCII (punycode) form; the port stays.
void AppendAuthorityInUriForm(std::string& out, std::string_view authority) {
  bool ascii = true;
  for (const char c : authority)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out.append(authority);
    return;
  }
  const std::string_view host = HostWithoutPort(authority);
  // The port is whatever follows the host. For example, "bücher.example:8080" splits into
  // "bücher.example" and ":8080", and the port is appended unchanged after conversion.
  const std::string_view port = authority.substr(host.size());
  char* converted = nullptr;
  const std::string host_text(host);
  // When libidn2 cannot convert the name, the authority is written as it came.
  if (idn2_to_ascii_8z(host_text.c_str(), &converted, IDN2_NONTRANSITIONAL) != IDN2_OK) {
    out.append(authority);
    return;
  }
  // Frees the buffer that libidn2 allocated, on every path out of the function.
  const std::unique_ptr<char, decltype(&idn2_free)> owner(converted, &idn2_free);
  out.append(converted);
  out.append(port);
}

}  // namespace

std::string HttpsLocation(std::string_view authority, std::string_view path,
                          std::string_view query) {
  std::string location = "https://";
  location.reserve(location.size() + authority.size() + path.size() + query.size());
  AppendAuthorityInUriForm(location, authority);
  AppendEncodedPath(location, path);
  for (const char c : query) {
    // An unescaped '#' would start a fragment in the Location.
    if (c == '#') {
      location += "%23";
    } else {
      location.push_back(c);
    }
  }
  return location;
}

bool PassesHttpsRequirement(platform::http::HttpContext& context, const state::SiteHostInfo& site) {
  // A TLS connection, or a site without RequireHttps, needs no redirect.
  if (context.Connection().is_tls ||
      !models::HasFlag(site.Features, models::SiteFeatures::RequireHttps)) {
    return true;
  }
  const platform::http::HttpRequest& request = context.Request();
  context.Redirect(HttpsLocation(request.authority, request.path, request.query),
                   platform::http::HttpStatus::MovedPermanently);
  return false;
}

}  // namespace tallwick::worker::frontend
