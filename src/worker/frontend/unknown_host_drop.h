#pragma once

// The host guard's site lookup: a request for a host that no applied site owns is refused
// without a response (HTTP/1.1: the connection closes; HTTP/2: the stream is reset), so a
// scanner learns nothing about the worker.

#include <string_view>

#include "worker/state/runtime_state.h"

namespace tallwick::platform::http {
class HttpContext;
}

namespace tallwick::worker::frontend {

// The site that owns `host` (the request's Host without its port) in the current snapshot; null,
// with the refusal set on the context, when there is none.
state::SiteHostInfoPtr FindSiteOrRefuse(platform::http::HttpContext& context,
                                        const state::RuntimeState& runtime, std::string_view host);

}  // namespace tallwick::worker::frontend
