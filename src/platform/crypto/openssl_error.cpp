/*
 * Drains OpenSSL's per-thread error queue into text and appends it to CryptoError messages.
 */
#include "platform/crypto/openssl_error.h"

#include <openssl/err.h>

#include <array>

#include "platform/core/errors.h"

namespace tallwick::platform::crypto {

std::string TakeOpenSslErrors() {
  std::string text;
  std::array<char, 256> buffer{};
  // ERR_get_error removes each entry as it returns it, and returns 0 once the queue is empty,
  // ending the loop.
  while (const unsigned long code = ERR_get_error()) {
    // An entry longer than the buffer is cut short and still terminated.
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
  }
  return text;
}

void ClearOpenSslErrors() noexcept {
  ERR_clear_error();
}

void ThrowCryptoError(std::string_view what) {
  std::string message(what);
  const std::string queued = TakeOpenSslErrors();
  if (!queued.empty()) {
    message += " (";
    message += queued;
    message += ')';
  }
  throw CryptoError(message);
}

}  // namespace tallwick::platform::crypto
