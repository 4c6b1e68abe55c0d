#include "worker/frontend/misdirected_request_check.h"

#include "platform/http/server/http_context.h"
#include "worker/state/worker_host_matcher.h"

namespace tallwick::worker::frontend {

bool PassesSniCheck(platform::http::HttpContext& context, std::string_view host) {
  const platform::http::ConnectionInfo& connection = context.Connection();
  if (!connection.is_tls) return true;
  const auto sni = state::WorkerHostMatcher::NormalizeHost(connection.sni);
  if (sni && state::WorkerHostMatcher::NormalizeHost(host) == sni) return true;
  context.Reply(platform::http::HttpStatus::MisdirectedRequest);
  return false;
}

}  // namespace tallwick::worker::frontend
