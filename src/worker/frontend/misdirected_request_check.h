#pragma once

// The host guard's SNI check: on HTTPS, a request whose host differs from the SNI name of its
// connection (or that came without one, e.g. from a client that connected by IP address) is
// answered 421 Misdirected Request. Host and SNI name are compared normalised (letter case, a
// trailing dot); the Host's port plays no part.

#include <string_view>

namespace tallwick::platform::http {
class HttpContext;
}

namespace tallwick::worker::frontend {

// True when the request may go on; otherwise the 421 is set on the context. Plain HTTP always
// passes. `host` is the request's Host without its port.
bool PassesSniCheck(platform::http::HttpContext& context, std::string_view host);

}  // namespace tallwick::worker::frontend
