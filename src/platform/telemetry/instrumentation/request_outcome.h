#pragma once

// What the server's and the client's instrumentation share when a request ends: the status and
// error on the span, the elapsed seconds, and a list of histogram attributes on the stack.

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/telemetry/activity.h"
#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry::instrumentation {

// Up to N attributes, built on the caller's stack for one measurement.
template <std::size_t N>
class TagList {
 public:
  void Add(TagKeyView key, TagValue value) noexcept {
    if (size_ < N) tags_[size_++] = Tag{key, value};
  }
  std::span<const Tag> View() const noexcept { return {tags_.data(), size_}; }

 private:
  std::array<Tag, N> tags_ = Filled(std::make_index_sequence<N>());
  std::size_t size_ = 0;

  template <std::size_t... I>
  static std::array<Tag, N> Filled(std::index_sequence<I...>) noexcept {
    return {(static_cast<void>(I), Tag{{}, false})...};
  }
};

// http.response.status_code (when there was a response, status > 0) and, for an error, error.type
// and the error status.
void SetResponseOutcome(Activity& span, int status, std::string_view error_type);

double SecondsSince(std::chrono::steady_clock::time_point start) noexcept;

}  // namespace tallwick::platform::telemetry::instrumentation
