/*
 * On TLS connections, requires the request's host to name the same host as the connection's SNI;
 * any mismatch is answered with 421.
 */
#include "worker/frontend/misdirected_request_check.h"

#include "platform/http/server/http_context.h"
#include "worker/state/worker_host_matcher.h"

namespace tallwick::worker::frontend {

bool PassesSniCheck(platform::http::HttpContext& context, std::string_view host) {
  const platform::http::ConnectionInfo& connection = context.Connection();
  if (!connection.is_tls) return true;
  std::string sni_storage;
  std::string host_storage;
  const auto sni = state::WorkerHostMatcher::NormalizeHostView(connection.sni, sni_storage);
  // An absent or unnormalisable SNI name fails the check. Each side is normalised into its own
  // buffer, because the views returned may point into that storage.
  if (sni && state::WorkerHostMatcher::NormalizeHostView(host, host_storage) == sni) return true;
  context.Reply(platform::http::HttpStatus::MisdirectedRequest);
  return false;
}

}  // namespace tallwick::worker::frontend
