#include "worker/frontend/waf_decision_service.h"

namespace tallwick::worker::services {

void NoOpWafDecisionService::Evaluate(platform::http::HttpContext& /*context*/) {}

}  // namespace tallwick::worker::services
