#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/http/common/http_chars.h"

namespace tallwick::platform::http {

// Header (or trailer) fields in arrival order; names compared without regard to ASCII case. A
// name may occur more than once. Names are kept as received (HTTP/2 delivers them in lower case).
// The one field type of both sides: the server's requests and responses, the client's requests
// and responses, and the proxy passing fields from one to the other.
//
// Storage is kept for reuse: Clear and removal keep the fields' strings (with their capacity) as
// spare slots that later fields are copied into, and a set of fields that goes away hands its
// storage to a small pool of its thread, which the next set of fields on that thread starts from.
// So once a thread has warmed up, a request's fields take no allocation unless they grow past
// what an earlier request's took.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);
  HttpHeaders(const HttpHeaders& other);
  HttpHeaders(HttpHeaders&& other) noexcept
      : fields_(std::move(other.fields_)), size_(std::exchange(other.size_, 0)) {}
  HttpHeaders& operator=(const HttpHeaders& other);
  HttpHeaders& operator=(HttpHeaders&& other) noexcept;
  ~HttpHeaders();

  // The first value of the name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const noexcept;
  bool Contains(std::string_view name) const noexcept { return Get(name).has_value(); }
  // Appends a field; name and value are anything a std::string is made from.
  template <typename Name, typename Value>
  void Add(Name&& name, Value&& value) {
    if (fields_.capacity() == 0) TakePooledStorage();
    if (size_ == fields_.size()) {
      fields_.emplace_back(std::forward<Name>(name), std::forward<Value>(value));
    } else {
      Field& slot = fields_[size_];
      Assign(slot.first, std::forward<Name>(name));
      Assign(slot.second, std::forward<Value>(value));
    }
    ++size_;
  }
  // Replaces every field of the name by one field.
  void Set(std::string_view name, std::string value);
  // Removes every field of the name; returns how many were removed.
  std::size_t Remove(std::string_view name);
  // Removes every field for which `remove(name, value)` holds, keeping the order of the rest;
  // returns how many were removed.
  template <typename Predicate>
  std::size_t RemoveIf(Predicate remove) {
    const auto live_end = fields_.begin() + static_cast<std::ptrdiff_t>(size_);
    const auto kept_end = std::remove_if(fields_.begin(), live_end, [&](const Field& f) {
      return remove(std::string_view(f.first), std::string_view(f.second));
    });
    const auto removed = static_cast<std::size_t>(live_end - kept_end);
    size_ -= removed;
    return removed;
  }
  // Keeps the storage for the next use.
  void Clear() noexcept { size_ = 0; }
  // Room for `count` fields without growing.
  void Reserve(std::size_t count) {
    if (fields_.capacity() == 0) TakePooledStorage();
    fields_.reserve(count);
  }

  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.begin() + static_cast<std::ptrdiff_t>(size_); }
  std::span<const Field> Fields() const noexcept { return {fields_.data(), size_}; }

  // The same fields in the same order (names compared as they are).
  friend bool operator==(const HttpHeaders& a, const HttpHeaders& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  template <typename T>
  static void Assign(std::string& slot, T&& text) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, std::string> &&
                  std::is_rvalue_reference_v<T&&>) {
      slot = std::move(text);  // takes the string's own buffer
    } else if constexpr (std::is_convertible_v<T&&, std::string_view>) {
      slot.assign(std::string_view(text));
    } else {
      slot = std::string(std::forward<T>(text));
    }
  }
  // Starts from storage an earlier set of fields on this thread left, if any.
  void TakePooledStorage() noexcept;
  // Hands the storage to this thread's pool (or frees it).
  void ReleaseStorage() noexcept;

  std::vector<Field> fields_;  // the first size_ are the fields; the rest are spare slots
  std::size_t size_ = 0;
};

}  // namespace tallwick::platform::http
