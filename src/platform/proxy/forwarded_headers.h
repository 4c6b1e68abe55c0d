#pragma once

// The header fields of a forwarded exchange: what goes to the destination (the client's fields
// without the hop-by-hop ones, Host, and the X-Forwarded-* set) and what comes back to the client
// (the destination's fields without the hop-by-hop ones).

#include <string>
#include <utility>
#include <vector>

#include "platform/http/http_context.h"

namespace tallwick::platform::proxy {

using ForwardedHeaderList = std::vector<std::pair<std::string, std::string>>;

struct ForwardedHeaderOptions {
  // Send the client's Host header (its :authority on HTTP/2) unchanged instead of the
  // destination's host.
  bool keep_original_host = false;
};

// The request fields for the destination:
//   - the hop-by-hop fields are dropped: Connection and every field it names, Keep-Alive,
//     Proxy-Connection, Transfer-Encoding, TE (except "trailers"), Upgrade (kept for upgrade
//     requests, with "Connection: upgrade"), HTTP2-Settings; Content-Length comes from the body;
//   - Host is the client's when `keep_original_host`, otherwise left to the client to fill from
//     the destination's address;
//   - X-Forwarded-For gets the client's address appended to what earlier proxies wrote;
//     X-Forwarded-Proto and X-Forwarded-Host are replaced by the request's scheme and host;
//     X-Forwarded-Prefix is removed (the proxy strips no path prefix).
ForwardedHeaderList BuildUpstreamRequestHeaders(const http::HttpRequest& request,
                                                const http::ConnectionInfo& connection,
                                                const ForwardedHeaderOptions& options);

// Copies the destination's response fields to the client's response, without the hop-by-hop ones
// (Upgrade and Connection stay on a 101 answer).
void CopyUpstreamResponseHeaders(ForwardedHeaderList fields, int status, http::HttpHeaders& out);

// Copies trailer fields (nothing is hop-by-hop there, but framing fields are never copied).
void CopyUpstreamTrailers(const ForwardedHeaderList& fields, http::HttpHeaders& out);

}  // namespace tallwick::platform::proxy
