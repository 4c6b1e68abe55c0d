#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "models/enums.h"
#include "platform/core/guid.h"
#include "platform/net/ip_network.h"
#include "platform/regex/regex.h"

namespace tallwick::worker::frontend {

// Upper-case HTTP method names, compared ordinally.
using WafMethodSet = std::set<std::string, std::less<>>;

// One checked WAF rule of a site, as WafRuleCompiler built it; immutable and shared by every
// snapshot that holds the site. An absent condition places no restriction on a request.
class CompiledWafRule {
 public:
  CompiledWafRule(platform::Guid rule_id, std::string name, std::int32_t order,
                  models::WafActionModel action,
                  std::optional<std::vector<platform::net::IpNetwork>> source_networks,
                  std::optional<WafMethodSet> methods,
                  std::optional<platform::regex::Regex> path_regex,
                  std::optional<std::string> header_name,
                  std::optional<platform::regex::Regex> header_value_regex,
                  std::optional<std::int64_t> max_body_bytes)
      : RuleId(rule_id),
        Name(std::move(name)),
        Order(order),
        Action(action),
        SourceNetworks(std::move(source_networks)),
        Methods(std::move(methods)),
        PathRegex(std::move(path_regex)),
        HeaderName(std::move(header_name)),
        HeaderValueRegex(std::move(header_value_regex)),
        MaxBodyBytes(max_body_bytes) {}

  const platform::Guid RuleId;
  const std::string Name;
  const std::int32_t Order;
  const models::WafActionModel Action;
  // None: any source.
  const std::optional<std::vector<platform::net::IpNetwork>> SourceNetworks;
  // None: any method. Present but empty when every listed method was blank.
  const std::optional<WafMethodSet> Methods;
  const std::optional<platform::regex::Regex> PathRegex;
  // Without surrounding white space; none when the rule's header name was absent or blank.
  const std::optional<std::string> HeaderName;
  const std::optional<platform::regex::Regex> HeaderValueRegex;
  const std::optional<std::int64_t> MaxBodyBytes;
};

}  // namespace tallwick::worker::frontend
