/*
 * Implements the no-op WAF decision service, which leaves every request untouched.
 */
#include "worker/frontend/waf_decision_service.h"

namespace tallwick::worker::frontend {

void NoOpWafDecisionService::Evaluate(platform::http::HttpContext& /*context*/) {}

}  // namespace tallwick::worker::frontend
