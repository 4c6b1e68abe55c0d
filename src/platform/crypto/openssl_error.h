#pragma once

// Turning OpenSSL's thread-local error queue into CryptoError.

#include <string>
#include <string_view>

namespace tallwick::platform::crypto {

// Takes every entry of this thread's OpenSSL error queue as text ("; "-separated) and leaves the
// queue empty.
std::string TakeOpenSslErrors();

// Empties this thread's OpenSSL error queue (after a failure that is answered without an error,
// so that no stale entry is blamed on a later call).
void ClearOpenSslErrors() noexcept;

// Throws CryptoError with `what`, followed by the queued OpenSSL errors when there are any; the
// queue is left empty.
[[noreturn]] void ThrowCryptoError(std::string_view what);

}  // namespace tallwick::platform::crypto
