#pragma once

// Bytes as lower-case hexadecimal text, two digits a byte, for ids that are written on every
// request (GUIDs, trace and span ids).

#include <cstdint>
#include <span>

namespace tallwick::platform {

// Writes 2 * bytes.size() digits at `out`; no terminating zero.
void WriteLowerHex(std::span<const std::uint8_t> bytes, char* out) noexcept;

}  // namespace tallwick::platform
