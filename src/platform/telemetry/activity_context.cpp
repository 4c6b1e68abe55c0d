/*
 * Implements the hex ids and the 55-character version-00 traceparent text declared in the header.
 * Random ids come from a per-thread generator, so creating one takes no lock. Parsing accepts only
 * lowercase hex and refuses all-zero ids, so any id TryParse yields is non-empty. Formatting
 * writes fixed positions into a stack buffer, which ToTraceParent then copies into a string.
 */
#include "platform/telemetry/activity_context.h"

#include <cstring>
#include <random>

#include "platform/core/hex_text.h"

namespace tallwick::platform::telemetry {

namespace {

// Yields 0-15 for a lowercase hex digit and -1 otherwise, so upper-case text fails every parse:
// 'c' gives 12, 'C' gives -1.
int LowerHexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A small per-thread generator (xoshiro256**) seeded from the OS; ids need to be unique, not
// secret.
class IdGenerator {
 public:
  // Each state word joins two random_device draws; a zero word is replaced by a fixed non-zero
  // constant, because an all-zero state would only ever return zero.
  IdGenerator() {
    std::random_device device;
    for (auto& word : state_) {
      word = (static_cast<std::uint64_t>(device()) << 32) | device();
      if (word == 0) word = 0x9E3779B97F4A7C15ULL;
    }
  }

  // The result comes from state_[1] before the state is stirred, so each call returns a value from
  // the state left by the previous call.
  std::uint64_t Next() noexcept {
    const std::uint64_t result = Rotate(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = Rotate(state_[3], 45);
    return result;
  }

 private:
  // Callers pass only 7 and 45, so neither shift reaches 64.
  static std::uint64_t Rotate(std::uint64_t x, int k) noexcept {
    return (x << k) | (x >> (64 - k));
  }
  std::uint64_t state_[4];
};

// Built on first use in each thread, so Next needs no locking.
IdGenerator& LocalGenerator() {
  thread_local IdGenerator generator;
  return generator;
}

}  // namespace

namespace detail {

// Fills the bytes one 64-bit word at a time (two words for a trace id, one for a span id), drawing
// again only if every word was zero.
template <std::size_t N>
HexId<N> HexId<N>::CreateRandom() {
  IdGenerator& generator = LocalGenerator();
  std::array<std::uint8_t, N> bytes;
  std::uint64_t any = 0;
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      const std::uint64_t word = generator.Next();
      std::memcpy(bytes.data() + i, &word, 8);
      any |= word;
    }
  } while (any == 0);
  return HexId(bytes);
}

template <std::size_t N>
std::optional<HexId<N>> HexId<N>::TryParse(std::string_view hex) noexcept {
  // A trace id needs exactly 32 characters and a span id 16; padded or trimmed text is refused.
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = LowerHexValue(hex[2 * i]);
    const int low = LowerHexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "4f" gives 4*16+15 = 79.
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  HexId id(bytes);
  // All-zero text parses as hex but is refused as the empty id.
  if (id.IsEmpty()) return std::nullopt;
  return id;
}

template <std::size_t N>
void HexId<N>::FormatTo(char* out) const noexcept {
  WriteLowerHex(bytes_, out);
}

template <std::size_t N>
std::string HexId<N>::ToHexString() const {
  // The string is sized first so FormatTo writes straight into its buffer.
  std::string text(2 * N, '\0');
  FormatTo(text.data());
  return text;
}

template class HexId<16>;
template class HexId<8>;

}  // namespace detail

std::optional<ActivityContext> ActivityContext::TryParse(std::string_view traceparent,
                                                         std::string_view trace_state) {
  // version "-" trace-id "-" parent-id "-" flags
  constexpr std::size_t kLength = kTraceParentSize;
  // Layout: version at 0-1, '-' at 2, trace id at 3-34, '-' at 35, span id at 36-51, '-' at 52,
  // flags at 53-54.
  if (traceparent.size() < kLength) return std::nullopt;
  const int version_high = LowerHexValue(traceparent[0]);
  const int version_low = LowerHexValue(traceparent[1]);
  if (version_high < 0 || version_low < 0) return std::nullopt;
  const int version = version_high * 16 + version_low;
  // Version ff is refused; 00 must be exactly 55 characters, while a higher version may continue
  // after a '-' at index 55, and those extra fields are ignored.
  if (version == 0xFF) return std::nullopt;
  if (version == 0 && traceparent.size() != kLength) return std::nullopt;
  if (traceparent.size() > kLength && traceparent[kLength] != '-') return std::nullopt;
  if (traceparent[2] != '-' || traceparent[35] != '-' || traceparent[52] != '-') {
    return std::nullopt;
  }
  const auto trace_id = ActivityTraceId::TryParse(traceparent.substr(3, 32));
  const auto span_id = ActivitySpanId::TryParse(traceparent.substr(36, 16));
  const int flags_high = LowerHexValue(traceparent[53]);
  const int flags_low = LowerHexValue(traceparent[54]);
  // Both ids must be non-zero, so a parsed context is always IsValid; flags "03" keep only bit 0
  // and become kRecorded, while "02" becomes kNone.
  if (!trace_id || !span_id || flags_high < 0 || flags_low < 0) return std::nullopt;

  ActivityContext context;
  context.trace_id = *trace_id;
  context.span_id = *span_id;
  // Only the sampled bit has a meaning today.
  context.trace_flags = static_cast<ActivityTraceFlags>((flags_high * 16 + flags_low) & 1);
  context.trace_state = std::string(trace_state);
  context.is_remote = true;
  return context;
}

// Always writes version 00 and flags 00 or 01 from Recorded(), whatever version was parsed; the
// buffer has no terminator.
ActivityContext::TraceParentText ActivityContext::FormatTraceParent() const noexcept {
  TraceParentText text;
  char* out = text.data();
  out[0] = '0';
  out[1] = '0';
  out[2] = '-';
  trace_id.FormatTo(out + 3);
  out[35] = '-';
  span_id.FormatTo(out + 36);
  out[52] = '-';
  out[53] = '0';
  out[54] = Recorded() ? '1' : '0';
  return text;
}

std::string ActivityContext::ToTraceParent() const {
  return std::string(View(FormatTraceParent()));
}

}  // namespace tallwick::platform::telemetry
