#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/bootstrap_models.h"
#include "platform/regex/regex.h"
#include "worker/frontend/compiled_waf_rule.h"

namespace tallwick::worker::frontend {

struct WafRuleCompileResult {
  std::shared_ptr<const CompiledWafRule> rule;  // null when the rule has errors
  std::vector<std::string> errors;              // every problem found, in the order checked
};

// Checks a site's WAF rule and compiles it: source networks, then methods, then the path pattern,
// then the header value pattern. A rule with any problem yields no compiled rule; each problem is
// one readable text beginning with the rule's label, "WAF rule <id> '<name>'".
class WafRuleCompiler {
 public:
  static WafRuleCompileResult TryCompile(const models::WafRuleModel& rule);

  // Patterns are ECMAScript patterns (platform::regex::Regex). An absent or empty pattern gives
  // none without an error; a blank one is compiled like any other. An invalid pattern, or one the
  // match engine cannot run, gives none and appends one error text naming field_name and the
  // parser's message.
  static std::optional<platform::regex::Regex> TryCompileRegex(
      const std::optional<std::string>& pattern, std::string_view label,
      std::string_view field_name, std::vector<std::string>& errors);
};

}  // namespace tallwick::worker::frontend
