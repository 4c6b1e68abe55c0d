#pragma once

// The host guard's last check: a WebSocket request to a site without WebSockets is answered 426
// Upgrade Required.

namespace tallwick::platform::http {
class HttpContext;
}

namespace tallwick::worker::state {
class SiteHostInfo;
}

namespace tallwick::worker::frontend {

// True when the request may go on; otherwise the 426 is set on the context.
bool PassesWebSocketRequirement(platform::http::HttpContext& context,
                                const state::SiteHostInfo& site);

}  // namespace tallwick::worker::frontend
