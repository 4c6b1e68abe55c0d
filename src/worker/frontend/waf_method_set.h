#pragma once

#include <optional>
#include <string>

#include "models/model_types.h"
#include "worker/frontend/compiled_waf_rule.h"

namespace tallwick::worker::frontend {

// The method set of a WAF rule: none when the list is absent or empty (any method); otherwise
// every entry that is not absent or blank, trimmed and upper-cased by culture-independent rules,
// duplicates collapsed. A list of blank entries gives an empty set.
std::optional<WafMethodSet> NormalizeWafMethods(const models::List<std::string>& methods);

}  // namespace tallwick::worker::frontend
