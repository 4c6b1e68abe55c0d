#pragma once

// The values a route template captured ("token" of "/.well-known/acme-challenge/{token}"), as
// views: the names into the matched template (kept alive with the endpoint, which the request's
// context holds), the values into the request's path. A few values live inline, so routing a
// request allocates nothing.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace tallwick::platform::http {

class RouteValues {
 public:
  using Value = std::pair<std::string_view, std::string_view>;
  using iterator = const Value*;
  using const_iterator = const Value*;

  RouteValues() = default;
  RouteValues(std::initializer_list<Value> values) {
    for (const Value& value : values)
      Set(value.first, value.second);
  }
  // The inline values would point into the source's storage: copies are built value by value.
  RouteValues(const RouteValues& other) : RouteValues() { *this = other; }
  RouteValues& operator=(const RouteValues& other) {
    if (this == &other) return *this;
    clear();
    for (const Value& value : other)
      Set(value.first, value.second);
    return *this;
  }

  // Sets the value of `name`, replacing an earlier one.
  void Set(std::string_view name, std::string_view value) {
    for (Value* it = Data(); it != Data() + size_; ++it) {
      if (it->first == name) {
        it->second = value;
        return;
      }
    }
    if (size_ < kInline) {
      inline_[size_] = {name, value};
    } else {
      if (overflow_.empty()) overflow_.assign(inline_.begin(), inline_.end());
      overflow_.emplace_back(name, value);
    }
    ++size_;
  }

  // The value of `name`, or end().
  const Value* find(std::string_view name) const noexcept {
    for (const Value& value : *this) {
      if (value.first == name) return &value;
    }
    return end();
  }

  const Value* begin() const noexcept { return Data(); }
  const Value* end() const noexcept { return Data() + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept {
    size_ = 0;
    overflow_.clear();
  }

  // The same names with the same values, in any order.
  friend bool operator==(const RouteValues& a, const RouteValues& b) noexcept {
    if (a.size_ != b.size_) return false;
    for (const Value& value : a) {
      const Value* const other = b.find(value.first);
      if (other == b.end() || other->second != value.second) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kInline = 4;

  Value* Data() noexcept { return overflow_.empty() ? inline_.data() : overflow_.data(); }
  const Value* Data() const noexcept {
    return overflow_.empty() ? inline_.data() : overflow_.data();
  }

  std::array<Value, kInline> inline_{};
  std::vector<Value> overflow_;  // all values, once there are more than kInline
  std::size_t size_ = 0;
};

}  // namespace tallwick::platform::http
