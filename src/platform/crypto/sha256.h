#pragma once

// SHA-256 digests and their upper-case hexadecimal text (the form of certificate thumbprints).

#include <array>
#include <cstdint>
#include <string>

#include "platform/crypto/bytes.h"

namespace tallwick::platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(ByteView data);
// 64 upper-case hexadecimal digits.
std::string Sha256Hex(ByteView data);

// Two hexadecimal digits per byte, upper case.
std::string ToHexUpper(ByteView data);

}  // namespace tallwick::platform::crypto
