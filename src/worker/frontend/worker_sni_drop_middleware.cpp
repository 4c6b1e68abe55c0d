/*
 * Runs the host guard's checks one after another and returns as soon as one of them has stopped
 * the request; a request that passes every check leaves with nothing set on the context.
 */
#include "worker/frontend/worker_sni_drop_middleware.h"

#include "worker/frontend/acme_challenge_pass_through.h"
#include "worker/frontend/https_redirect.h"
#include "worker/frontend/misdirected_request_check.h"
#include "worker/frontend/request_host.h"
#include "worker/frontend/unknown_host_drop.h"
#include "worker/frontend/websocket_requirement.h"

namespace tallwick::worker::frontend {

void WorkerSniDropMiddleware::Run(platform::http::HttpContext& context) {
  const platform::http::HttpRequest& request = context.Request();
  if (IsAcmeChallengePath(request.path)) return;
  const std::string_view host = HostWithoutPort(request.authority);
  if (!PassesSniCheck(context, host)) return;
  // The site is a local, so it is released when Run returns and is not held while the request goes
  // on.
  const state::SiteHostInfoPtr site = FindSiteOrRefuse(context, runtime_, host);
  if (!site) return;
  if (!PassesHttpsRequirement(context, *site)) return;
  // Its result is unused because no check follows it.
  PassesWebSocketRequirement(context, *site);
}

}  // namespace tallwick::worker::frontend
