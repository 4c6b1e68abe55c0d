#pragma once

// Byte buffers passed through the crypto layer.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tallwick::platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView AsBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tallwick::platform::crypto
