#pragma once

namespace tallwick::platform::http {
class HttpContext;
}

namespace tallwick::worker::frontend {

// Decides what the WAF does with a request. The pipeline's WAF step asks it once per request,
// before the rest of the pipeline runs, and relies on no result: a decision, if an implementation
// makes one, is recorded on the request itself.
class IWafDecisionService {
 public:
  virtual ~IWafDecisionService() = default;
  virtual void Evaluate(platform::http::HttpContext& context) = 0;
};

// Decides nothing: the request passes unchanged and no WAF counter moves. Stateless; one instance
// serves every request.
class NoOpWafDecisionService final : public IWafDecisionService {
 public:
  void Evaluate(platform::http::HttpContext& context) override;
};

}  // namespace tallwick::worker::frontend
