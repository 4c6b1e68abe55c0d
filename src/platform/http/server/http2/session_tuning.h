#pragma once

// The HTTP/2 server's fixed tuning: windows, buffer sizes, timer granularity and the thresholds
// of its defences against abusive peers. What operators configure is in ServerLimits; these values
// are derived from it or fixed.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/http/server/server_limits.h"

namespace tallwick::platform::http::http2 {

// Flow control. A stream may have at most its window of unread request body buffered, and the
// whole connection at most the connection window: the bound on memory per connection for bodies
// the handlers have not read yet.
inline constexpr std::int32_t kStreamWindowBytes = 1 << 20;
inline constexpr std::int32_t kConnectionWindowBytes = 4 << 20;

// Data-rate and time-out checks run at a quarter of the shortest limit, within these bounds.
inline constexpr std::chrono::milliseconds kMinTickInterval{10};
inline constexpr std::chrono::milliseconds kMaxTickInterval{1000};

// After the last frame, the client's remaining bytes are drained this long before closing.
inline constexpr std::chrono::milliseconds kLingerTime{2000};

// Consecutive DATA frames without payload and without END_STREAM (CVE-2019-9518).
inline constexpr std::size_t kMaxEmptyDataFrames = 100;

inline std::uint32_t ConcurrentStreams(const ServerLimits& limits) noexcept {
  return std::max<std::uint32_t>(limits.max_concurrent_streams, 1);
}

// Client resets of streams that carried a request (CVE-2023-44487, rapid reset): a burst of two
// full sets of concurrent streams, then one set per second; past it GOAWAY ENHANCE_YOUR_CALM.
inline double ResetBurst(const ServerLimits& limits) noexcept {
  return 2.0 * ConcurrentStreams(limits);
}
inline double ResetsPerSecond(const ServerLimits& limits) noexcept {
  return ConcurrentStreams(limits);
}

// Streams the connection keeps state for, open ones and reset ones whose handler is still
// finishing. Past it new streams are refused, so resets cannot pile up running handlers.
inline std::size_t MaxTrackedStreams(const ServerLimits& limits) noexcept {
  return 2 * static_cast<std::size_t>(ConcurrentStreams(limits));
}

// CONTINUATION frames after one HEADERS frame (the CONTINUATION flood): enough for a
// header list at the limit in 16 KiB frames, and never fewer than nghttp2's default of 8.
inline std::size_t MaxContinuations(const ServerLimits& limits) noexcept {
  return std::max<std::size_t>(8, limits.max_header_list_bytes / (16 * 1024) + 2);
}

}  // namespace tallwick::platform::http::http2
