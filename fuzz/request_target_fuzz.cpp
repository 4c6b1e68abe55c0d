// Fuzzes the request-target parser with the four forms a client may send (origin, absolute,
// authority and asterisk) and the text the forwarder makes of an accepted target.
//
// On success: the path is absolute and free of dot segments, the query is the raw text from the
// first "?", the absolute form names a non-empty authority without userinfo, and what goes
// upstream (the origin form the forwarder appends to the destination) holds no CR, LF, space, NUL
// or other control byte, parses again to the same path and query, and is what the destination's
// URI ends with. The raw segments are the ones the decoded path came from: each decoded once,
// with "/" written back as "%2F", they make the decoded path again (letter case aside).
//
// Input layout: byte 0 picks the method (kMethods), the rest is the request target.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/core/text.h"
#include "platform/http/common/request_target.h"
#include "platform/proxy/upstream_uri.h"

namespace {

using tallwick::fuzz::Check;
using namespace tallwick::platform;

constexpr std::array<std::string_view, 4> kMethods = {"GET", "OPTIONS", "CONNECT", "POST"};

bool IsForbiddenByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F;
}

bool HasForbiddenByte(std::string_view text) {
  for (const char c : text) {
    if (IsForbiddenByte(c)) return true;
  }
  return false;
}

bool HasDotSegment(std::string_view path) {
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string_view segment = path.substr(at, slash - at);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view method = kMethods[data[0] % kMethods.size()];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::RequestTarget parsed;
  if (!http::ParseRequestTarget(target, method, parsed)) return 0;
  Check(!HasForbiddenByte(target), "an accepted target holds no control byte or space");

  if (target == "*") {
    Check(method == "OPTIONS", "the asterisk form is for OPTIONS only");
    Check(parsed.path == "*" && parsed.query.empty() && !parsed.absolute_form,
          "the asterisk form stays itself");
    return 0;
  }
  Check(target.starts_with('/') || target.find("://") != std::string_view::npos,
        "only origin and absolute forms are accepted besides \"*\"");
  Check(parsed.path.starts_with('/'), "the path is absolute");
  Check(!HasDotSegment(parsed.path), "no dot segment is left in the path");
  std::string again = parsed.path;
  http::RemoveDotSegments(again);
  Check(again == parsed.path, "removing dot segments twice changes nothing");

  const std::size_t question = target.find('?');
  Check(parsed.query == (question == std::string_view::npos ? "" : target.substr(question)),
        "the query is the raw text from the first '?'");
  Check(target.substr(0, question).find('#') == std::string_view::npos, "no '#' before the query");
  Check(parsed.absolute_form == !target.starts_with('/'), "only origin form starts with '/'");
  if (parsed.absolute_form) {
    Check(!parsed.authority.empty() && parsed.authority.find_first_of("@/?#") == std::string::npos,
          "an absolute form's authority is a plain non-empty host and port");
  } else {
    Check(parsed.authority.empty(), "an origin form has no authority of its own");
  }

  // The raw segments the decoded path came from.
  std::string joined;
  for (const std::string_view segment : http::RawPathSegments(target)) {
    const std::optional<std::string> decoded = http::PercentDecode(segment);
    Check(decoded.has_value(), "a raw segment of an accepted target decodes");
    joined += '/';
    for (const char c : *decoded) {
      if (c == '/') {
        joined += "%2F";
      } else {
        joined += c;
      }
    }
  }
  // The path keeps an encoded "/" as it was written ("%2f" or "%2F"): letter case aside.
  Check(EqualsIgnoreCase(joined, parsed.path), "the raw segments decode to the decoded path");

  // What goes upstream.
  std::string forwarded;
  proxy::AppendOriginForm(forwarded, target);
  Check(forwarded.starts_with('/'), "the upstream target is in origin form");
  Check(!HasForbiddenByte(forwarded), "no control byte or space reaches the upstream target");
  http::RequestTarget reparsed;
  Check(http::ParseRequestTarget(forwarded, method, reparsed), "the upstream target parses again");
  Check(reparsed.path == parsed.path && reparsed.query == parsed.query && !reparsed.absolute_form,
        "the upstream target has the client's path and query");
  Check(proxy::UpstreamUri("http://upstream.example/base/", target) ==
            "http://upstream.example/base" + forwarded,
        "the upstream URI is the destination followed by the upstream target");
  return 0;
}
