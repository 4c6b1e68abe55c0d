#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/common/http_chars.h"

namespace tallwick::platform::http {

// Header (or trailer) fields in arrival order; names compared without regard to ASCII case. A
// name may occur more than once. Names are kept as received (HTTP/2 delivers them in lower case).
// The one field type of both sides: the server's requests and responses, the client's requests
// and responses, and the proxy passing fields from one to the other.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of the name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const noexcept;
  bool Contains(std::string_view name) const noexcept { return Get(name).has_value(); }
  // Appends a field; name and value are anything a std::string is made from.
  template <typename Name, typename Value>
  void Add(Name&& name, Value&& value) {
    fields_.emplace_back(std::forward<Name>(name), std::forward<Value>(value));
  }
  // Replaces every field of the name by one field.
  void Set(std::string_view name, std::string value);
  // Removes every field of the name; returns how many were removed.
  std::size_t Remove(std::string_view name);
  // Removes every field for which `remove(name, value)` holds, keeping the order of the rest;
  // returns how many were removed.
  template <typename Predicate>
  std::size_t RemoveIf(Predicate remove) {
    return std::erase_if(fields_, [&](const Field& f) { return remove(f.first, f.second); });
  }
  // Keeps the storage for the next use.
  void Clear() noexcept { fields_.clear(); }
  // Room for `count` fields without growing.
  void Reserve(std::size_t count) { fields_.reserve(count); }

  std::size_t Size() const noexcept { return fields_.size(); }
  bool Empty() const noexcept { return fields_.empty(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }
  const std::vector<Field>& Fields() const noexcept { return fields_; }

  // The same fields in the same order (names compared as they are).
  friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;

 private:
  std::vector<Field> fields_;
};

}  // namespace tallwick::platform::http
