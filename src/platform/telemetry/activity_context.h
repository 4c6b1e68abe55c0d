#pragma once

// W3C trace context: the 16-byte trace id, the 8-byte span id, the trace flags, and the
// traceparent header that carries them between processes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::platform::telemetry {

namespace detail {

// An id of N bytes whose text is 2N lower-case hex digits. All zeros is the empty (invalid) id.
template <std::size_t N>
class HexId {
  static_assert(N % 8 == 0, "ids are whole 64-bit words");

 public:
  static constexpr std::size_t kSize = N;

  constexpr HexId() = default;
  explicit constexpr HexId(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}

  // A random id, never empty.
  static HexId CreateRandom();
  // Exactly 2N lower-case hex digits, not all zero.
  static std::optional<HexId> TryParse(std::string_view hex) noexcept;

  bool IsEmpty() const noexcept {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes_.data() + i, 8);
      any |= word;
    }
    return any == 0;
  }
  const std::array<std::uint8_t, N>& Bytes() const noexcept { return bytes_; }
  std::string ToHexString() const;
  // Writes 2N characters to out.
  void FormatTo(char* out) const noexcept;

  friend constexpr bool operator==(const HexId&, const HexId&) = default;

 private:
  std::array<std::uint8_t, N> bytes_{};
};

extern template class HexId<16>;
extern template class HexId<8>;

}  // namespace detail

using ActivityTraceId = detail::HexId<16>;
using ActivitySpanId = detail::HexId<8>;

enum class ActivityTraceFlags : std::uint8_t {
  kNone = 0,
  kRecorded = 1,
};

struct ActivityContext {
  ActivityTraceId trace_id;
  ActivitySpanId span_id;
  ActivityTraceFlags trace_flags = ActivityTraceFlags::kNone;
  std::string trace_state;
  // Whether the context came from another process.
  bool is_remote = false;

  bool IsValid() const noexcept { return !trace_id.IsEmpty() && !span_id.IsEmpty(); }
  bool Recorded() const noexcept { return (static_cast<std::uint8_t>(trace_flags) & 1) != 0; }

  // Reads a traceparent header ("00-<32 hex>-<16 hex>-<2 hex>"; later versions may append
  // fields). The result is remote and carries `trace_state` as given.
  static std::optional<ActivityContext> TryParse(std::string_view traceparent,
                                                 std::string_view trace_state = {});
  // "00-" trace-id "-" span-id "-" flags.
  static constexpr std::size_t kTraceParentSize = 2 + 1 + 32 + 1 + 16 + 1 + 2;
  using TraceParentText = std::array<char, kTraceParentSize>;
  // The version-00 traceparent of this context.
  std::string ToTraceParent() const;
  // The same, in a buffer of its own (nothing allocated).
  TraceParentText FormatTraceParent() const noexcept;
  static std::string_view View(const TraceParentText& text) noexcept {
    return {text.data(), text.size()};
  }
};

}  // namespace tallwick::platform::telemetry
