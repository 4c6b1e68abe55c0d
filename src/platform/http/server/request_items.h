#pragma once

// Per-request items: a small map from names to values that every stage of a request's pipeline
// shares (a step notes a decision, a later one reads it). A value is text or anything else; a
// reader that wants text sees an item holding something else as absent. Few requests carry items,
// so the map is a short list searched in order and costs nothing until the first item is set.

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallwick::platform::http {

class RequestItems {
 public:
  // Sets or replaces the item.
  void Set(std::string_view name, std::any value);
  void SetText(std::string_view name, std::string text) { Set(name, std::any(std::move(text))); }

  // The item's value, or nullptr.
  const std::any* Find(std::string_view name) const noexcept;
  // The item's text, or nullptr when it is absent or holds something other than text.
  const std::string* FindText(std::string_view name) const noexcept;

  bool Remove(std::string_view name);
  bool Empty() const noexcept { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::any>> items_;
};

}  // namespace tallwick::platform::http
