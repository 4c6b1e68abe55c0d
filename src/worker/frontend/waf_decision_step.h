#pragma once

// The pipeline's WAF step: asks the WAF decision service about every request; the request goes on
// unless the service set a local reply on it.

#include "platform/http/server/request_pipeline.h"

namespace tallwick::worker::frontend {

class IWafDecisionService;

class WafDecisionStep final : public platform::http::RequestStep {
 public:
  explicit WafDecisionStep(IWafDecisionService& waf) : waf_(waf) {}
  void Run(platform::http::HttpContext& context) override;

 private:
  IWafDecisionService& waf_;
};

}  // namespace tallwick::worker::frontend
