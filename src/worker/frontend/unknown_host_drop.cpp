/*
 * Looks up the site that owns a host in the runtime state, marking the context refused when there
 * is none, and returns the possibly null site.
 */
#include "worker/frontend/unknown_host_drop.h"

#include "platform/http/server/http_context.h"

namespace tallwick::worker::frontend {

state::SiteHostInfoPtr FindSiteOrRefuse(platform::http::HttpContext& context,
                                        const state::RuntimeState& runtime, std::string_view host) {
  state::SiteHostInfoPtr site = runtime.GetSite(host);
  if (!site) context.Refuse();
  return site;
}

}  // namespace tallwick::worker::frontend
