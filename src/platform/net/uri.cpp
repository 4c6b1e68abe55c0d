/*
 * Builds absolute URIs in one canonical text using Boost.URL. TryCreateAbsolute parses the text,
 * refuses an empty host for http, https, ws and wss, and hands the URL to Canonical. Canonical
 * normalizes scheme and authority, drops a default port, removes dot segments and writes an empty
 * path under an authority as "/". Each accessor parses the stored text again rather than keeping a
 * parsed copy. Resolve joins a relative reference to this URI's authority and path, then sends the
 * result back through TryCreateAbsolute, throwing FormatError when that fails.
 */
#include "platform/net/uri.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/core/errors.h"

namespace tallwick::platform::net {
namespace {

// 0 stands for a scheme with no known default port.
int DefaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

// RFC 3986 section 5.2.4 on the encoded path; percent-encodings are left as they are, so an
// encoded "/" stays part of its segment.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops out's last segment together with its slash: with out "/a/b" and in "/../c", in
      // becomes "/c" and out becomes "/a", giving "/a/c" in the end.
      const auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at index 1 so that a leading "/" stays with its segment.
      const auto next = in.find('/', 1);
      const auto take = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, take));
      in.remove_prefix(take);
    }
  }
  return out;
}

std::string Canonical(boost::urls::url u) {
  u.normalize_scheme();
  u.normalize_authority();
  // The check against 0 keeps an explicit port 0 for schemes that have no default.
  if (u.has_port() && u.port_number() == DefaultPort(u.scheme()) && DefaultPort(u.scheme()) != 0) {
    u.remove_port();
  }
  const std::string path = RemoveDotSegments(u.encoded_path());
  if (path != u.encoded_path()) u.set_encoded_path(path);
  if (u.has_authority() && u.encoded_path().empty()) u.set_path_absolute(true);
  return std::string(u.buffer());
}

}  // namespace

std::optional<Uri> Uri::TryCreateAbsolute(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  if (u.has_authority() && u.host().empty() && DefaultPort(u.scheme()) != 0) return std::nullopt;
  return Uri(Canonical(std::move(u)));
}

std::string Uri::Scheme() const {
  return std::string(boost::urls::parse_uri(text_)->scheme());
}

std::string Uri::Host() const {
  const auto u = *boost::urls::parse_uri(text_);
  // The IPv6 literal is given without its brackets.
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return std::string(u.encoded_host());
}

int Uri::Port() const {
  const auto u = *boost::urls::parse_uri(text_);
  if (u.has_port()) return u.port_number();
  return DefaultPort(u.scheme());
}

std::string Uri::PathAndQuery() const {
  const auto u = *boost::urls::parse_uri(text_);
  std::string s(u.encoded_path());
  // A URI without a path yields "/", the form an HTTP request target needs.
  if (s.empty()) s = "/";
  if (u.has_query()) {
    s += '?';
    s += u.encoded_query();
  }
  return s;
}

bool Uri::IsHttps() const {
  return Scheme() == "https";
}

Uri Uri::Resolve(std::string_view reference) const {
  if (auto absolute = TryCreateAbsolute(reference)) return *absolute;
  // Bad references are refused here, so the error names the reference and not the merged text.
  if (!boost::urls::parse_relative_ref(reference)) {
    throw FormatError("Invalid URI reference '" + std::string(reference) + "'.");
  }
  const auto base = *boost::urls::parse_uri(text_);
  std::string merged(base.scheme());
  merged += "://";
  merged += base.encoded_authority();
  if (reference.starts_with("/")) {
    merged += reference;
  } else {
    const std::string_view path = base.encoded_path();
    const auto slash = path.rfind('/');
    merged += slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
    merged += reference;
  }
  auto resolved = TryCreateAbsolute(merged);
  if (!resolved) {
    throw FormatError("Cannot resolve '" + std::string(reference) + "' against " + text_ + ".");
  }
  return *resolved;
}

std::string EscapeDataString(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high nibble comes first: a space (0x20) gives "%20" and "/" gives "%2F".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace tallwick::platform::net
