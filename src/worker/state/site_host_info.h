#pragma once

#include <memory>
#include <string>
#include <vector>

#include "models/enums.h"
#include "platform/core/guid.h"

namespace tallwick::worker::frontend {
class CompiledWafRule;
}

namespace tallwick::worker::state {

// What the request path needs of a site, looked up by host name; one instance per site, shared
// by all its host names.
class SiteHostInfo {
 public:
  SiteHostInfo(std::string display_name,
               std::vector<std::shared_ptr<const frontend::CompiledWafRule>> waf_rules,
               models::SiteFeatures features, platform::Guid site_id)
      : DisplayName(std::move(display_name)),
        WafRules(std::move(waf_rules)),
        Features(features),
        SiteId(site_id) {}

  const std::string DisplayName;
  // The site's enabled rules in evaluation order.
  const std::vector<std::shared_ptr<const frontend::CompiledWafRule>> WafRules;
  const models::SiteFeatures Features;
  const platform::Guid SiteId;
};

}  // namespace tallwick::worker::state
