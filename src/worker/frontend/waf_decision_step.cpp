/*
 * Runs the WAF step by handing each request to the injected decision service.
 */
#include "worker/frontend/waf_decision_step.h"

#include "worker/frontend/waf_decision_service.h"

namespace tallwick::worker::frontend {

void WafDecisionStep::Run(platform::http::HttpContext& context) {
  waf_.Evaluate(context);
}

}  // namespace tallwick::worker::frontend
