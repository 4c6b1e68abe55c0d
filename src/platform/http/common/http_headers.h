#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/common/http_chars.h"

namespace tallwick::platform::http {

// Header fields in arrival order; names compared without regard to ASCII case. A name may occur
// more than once. Names are kept as received (HTTP/2 delivers them in lower case).
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const noexcept;
  bool Contains(std::string_view name) const noexcept { return Get(name).has_value(); }
  void Add(std::string name, std::string value);
  // Replaces every field of the name by one field.
  void Set(std::string_view name, std::string value);
  // Removes every field of the name; returns how many were removed.
  std::size_t Remove(std::string_view name);
  void Clear() noexcept { fields_.clear(); }
  // Room for `count` fields without growing.
  void Reserve(std::size_t count) { fields_.reserve(count); }

  std::size_t Size() const noexcept { return fields_.size(); }
  bool Empty() const noexcept { return fields_.empty(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }
  const std::vector<Field>& Fields() const noexcept { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace tallwick::platform::http
