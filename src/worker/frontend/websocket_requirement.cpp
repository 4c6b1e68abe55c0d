/*
 * Answers 426 to WebSocket requests for sites without the WebSockets feature and lets every other
 * request through.
 */
#include "worker/frontend/websocket_requirement.h"

#include "platform/http/server/http_context.h"
#include "worker/state/site_host_info.h"

namespace tallwick::worker::frontend {

bool PassesWebSocketRequirement(platform::http::HttpContext& context,
                                const state::SiteHostInfo& site) {
  // Requests that are not WebSocket requests pass whatever the site's features.
  if (!context.Request().is_websocket ||
      models::HasFlag(site.Features, models::SiteFeatures::EnableWebSockets)) {
    return true;
  }
  context.Reply(platform::http::HttpStatus::UpgradeRequired);
  return false;
}

}  // namespace tallwick::worker::frontend
