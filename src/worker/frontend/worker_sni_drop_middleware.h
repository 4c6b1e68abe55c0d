#pragma once

// The host guard: one step of the request pipeline made of single-job checks, each in a file of
// its own, run in this order:
//   1. acme_challenge_pass_through: ACME HTTP-01 challenges go on with no further check;
//   2. misdirected_request_check: on HTTPS, 421 when the host differs from the SNI name;
//   3. unknown_host_drop: refused without a response when no applied site owns the host;
//   4. https_redirect: on plain HTTP, 301 to HTTPS where the site requires it;
//   5. websocket_requirement: 426 for a WebSocket request to a site without WebSockets.
// A check that stops the request sets a local reply on the context; the pipeline sends it, and no
// later step runs. Nothing it refuses is logged. The site it looked up is let go before the
// request goes on, so a long request (a tunnel) does not keep a replaced snapshot alive.

#include "platform/http/server/request_pipeline.h"

namespace tallwick::worker::state {
class RuntimeState;
}

namespace tallwick::worker::frontend {

class WorkerSniDropMiddleware final : public platform::http::RequestStep {
 public:
  explicit WorkerSniDropMiddleware(const state::RuntimeState& runtime) : runtime_(runtime) {}

  void Run(platform::http::HttpContext& context) override;

 private:
  const state::RuntimeState& runtime_;
};

}  // namespace tallwick::worker::frontend
