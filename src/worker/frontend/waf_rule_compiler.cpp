/*
 * Validates a WAF rule model and turns it into an immutable CompiledWafRule. TryCompile runs each
 * field's check in turn, and every check appends its problems to one shared error list rather than
 * stopping. All of a rule's faults are therefore reported together, and only an empty list yields
 * a compiled rule. Local helpers parse the CIDR list and trim the header name.
 */
#include "worker/frontend/waf_rule_compiler.h"

#include "platform/core/text.h"
#include "worker/frontend/waf_method_set.h"

namespace tallwick::worker::frontend {
namespace {

std::optional<std::vector<platform::net::IpNetwork>> ParseSourceNetworks(
    const models::List<std::string>& cidrs, std::string_view label,
    std::vector<std::string>& errors) {
  // An absent or empty list means any source and is not an error.
  if (!cidrs || cidrs->empty()) return std::nullopt;
  std::vector<platform::net::IpNetwork> networks;
  networks.reserve(cidrs->size());
  for (const auto& entry : *cidrs) {
    const auto network = entry ? platform::net::IpNetwork::TryParse(*entry) : std::nullopt;
    if (network) {
      networks.push_back(*network);
    } else {
      // An absent entry is reported as ''. A failed entry is skipped, and the rule is then dropped
      // because the error list is no longer empty.
      errors.push_back(std::string(label) + ": SourceCidrs entry '" + entry.value_or("") +
                       "' is not a valid CIDR.");
    }
  }
  return networks;
}

std::optional<std::string> TrimmedHeaderName(const std::optional<std::string>& header_name) {
  if (!header_name) return std::nullopt;
  const std::string_view trimmed = platform::TrimWhiteSpace(*header_name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

WafRuleCompileResult WafRuleCompiler::TryCompile(const models::WafRuleModel& rule) {
  const std::string label =
      "WAF rule " + rule.RuleId.ToStringN() + " '" + rule.Name.value_or("") + "'";
  std::vector<std::string> errors;

  auto source_networks = ParseSourceNetworks(rule.SourceCidrs, label, errors);
  auto methods = NormalizeWafMethods(rule.Methods);
  auto path_regex = TryCompileRegex(rule.PathPattern, label, "PathPattern", errors);

  auto header_name = TrimmedHeaderName(rule.HeaderName);
  std::optional<platform::regex::Regex> header_value_regex;
  // A header value pattern counts only when non-empty. Without a header name it is reported and
  // never compiled, so its own syntax goes unchecked.
  if (rule.HeaderValuePattern && !rule.HeaderValuePattern->empty()) {
    if (!header_name) {
      errors.push_back(label + ": HeaderValuePattern requires HeaderName.");
    } else {
      header_value_regex =
          TryCompileRegex(rule.HeaderValuePattern, label, "HeaderValuePattern", errors);
    }
  }

  // Any error discards every piece built so far.
  if (!errors.empty()) return {nullptr, std::move(errors)};
  return {std::make_shared<const CompiledWafRule>(
              rule.RuleId, rule.Name.value_or(""), rule.Order, rule.Action,
              std::move(source_networks), std::move(methods), std::move(path_regex),
              std::move(header_name), std::move(header_value_regex), rule.MaxBodyBytes),
          {}};
}

std::optional<platform::regex::Regex> WafRuleCompiler::TryCompileRegex(
    const std::optional<std::string>& pattern, std::string_view label, std::string_view field_name,
    std::vector<std::string>& errors) {
  // An absent or empty pattern is not an error, but a pattern of only spaces is compiled.
  if (!pattern || pattern->empty()) return std::nullopt;
  auto compiled = platform::regex::Regex::TryCompile(*pattern);
  if (!compiled.regex) {
    errors.push_back(std::string(label) + ": " + std::string(field_name) +
                     " is not a valid regex (" + compiled.error + ").");
  }
  // On failure compiled.regex is empty, so this returns none after the error has been recorded.
  return std::move(compiled.regex);
}

}  // namespace tallwick::worker::frontend
