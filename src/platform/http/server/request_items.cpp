/*
 * Items stay in insertion order in a vector, and every lookup scans for an exact name match. Names
 * stay unique because Set replaces an existing entry in place.
 */
#include "platform/http/server/request_items.h"

#include <algorithm>

namespace tallwick::platform::http {

void RequestItems::Set(std::string_view name, std::any value) {
  for (auto& [key, existing] : items_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::string(name), std::move(value));
}

const std::any* RequestItems::Find(std::string_view name) const noexcept {
  for (const auto& [key, value] : items_) {
    if (key == name) return &value;
  }
  return nullptr;
}

const std::string* RequestItems::FindText(std::string_view name) const noexcept {
  const std::any* value = Find(name);
  // A pointer any_cast yields nullptr when the held type is not std::string, so items holding
  // anything else read as absent.
  return value == nullptr ? nullptr : std::any_cast<std::string>(value);
}

bool RequestItems::Remove(std::string_view name) {
  const auto it = std::find_if(items_.begin(), items_.end(),
                               [name](const auto& item) { return item.first == name; });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

}  // namespace tallwick::platform::http
