#pragma once

// Value kinds shared by the controller's wire models.

#include <optional>
#include <string>
#include <vector>

#include "platform/core/date_time_offset.h"
#include "platform/core/guid.h"

namespace tallwick::models {

using platform::DateTimeOffset;
using platform::Guid;

// Text as the controller sends it: declared non-null in most places, but a JSON null is
// accepted on read and leaves the member without a value, so every text may be absent.
using Text = std::optional<std::string>;

// A list member: absent when the JSON says null; elements may be null as well.
template <class T>
using List = std::optional<std::vector<std::optional<T>>>;

// An empty (present) list, the default of most list members.
template <class T>
List<T> EmptyList() {
  return std::vector<std::optional<T>>{};
}

}  // namespace tallwick::models
