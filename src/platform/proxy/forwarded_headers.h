#pragma once

// The header fields of a forwarded exchange: what goes to the destination (the client's fields
// without the hop-by-hop ones, Host, and the X-Forwarded-* set) and what comes back to the client
// (the destination's fields without the hop-by-hop ones), all in the one field type both sides of
// HTTP share, so nothing is converted on the way.

#include "platform/http/common/http_headers.h"
#include "platform/http/server/http_context.h"

namespace tallwick::platform::proxy {

struct ForwardedHeaderOptions {
  // Send the client's Host header (its :authority on HTTP/2) unchanged instead of the
  // destination's host.
  bool keep_original_host = false;
};

// Writes the request fields for the destination into `out` (cleared first, its storage kept):
//   - the hop-by-hop fields are dropped: Connection and every field it names, Keep-Alive,
//     Proxy-Connection, Transfer-Encoding, TE (except "trailers"), Upgrade, HTTP2-Settings;
//     Content-Length comes from the body. Only a WebSocket handshake (`is_websocket`) keeps its
//     Upgrade, with "Connection: upgrade": any other upgrade (h2c among them) goes on as an
//     ordinary request;
//   - Host is the client's when `keep_original_host`, otherwise left to the client to fill from
//     the destination's address;
//   - X-Forwarded-For gets the client's address appended to what earlier proxies wrote;
//     X-Forwarded-Proto is replaced by the connection's scheme (never the client's word for it,
//     such as an HTTP/2 :scheme) and X-Forwarded-Host by the request's host;
//     X-Forwarded-Prefix is removed (the proxy strips no path prefix).
void BuildUpstreamRequestHeaders(const http::HttpRequest& request,
                                 const http::ConnectionInfo& connection,
                                 const ForwardedHeaderOptions& options, http::HttpHeaders& out);

// Turns the destination's response fields into the client's, in place: the hop-by-hop ones and
// those a Connection field names go (Upgrade and Connection stay on a 101 answer).
void FilterUpstreamResponseHeaders(int status, http::HttpHeaders& fields);

// Trailer fields are filtered the same way in both directions: hop-by-hop fields, the fields a
// Connection field names, Content-Length, Host, Trailer and the X-Forwarded-* fields are dropped.

// The client's trailer fields for the destination (the Connection of the request head counts).
http::HttpHeaders BuildUpstreamRequestTrailers(const http::HttpRequest& request,
                                               const http::HttpHeaders& trailers);

// Copies the destination's trailer fields to the client's trailers.
void CopyUpstreamTrailers(const http::HttpHeaders& fields, http::HttpHeaders& out);

}  // namespace tallwick::platform::proxy
