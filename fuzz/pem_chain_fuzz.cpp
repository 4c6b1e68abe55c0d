// Fuzzes the import of PEM certificate chains (the controller's CA chain and trust anchors):
// ImportPemChain either gives certificates that can be encoded again or fails with CryptoError.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/cert_helpers.h"
#include "platform/core/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& certificate : tallwick::models::CertHelpers::ImportPemChain(text)) {
      if (certificate.Thumbprint().size() != 64) std::abort();
      (void)certificate.NotAfter();
    }
  } catch (const tallwick::platform::CryptoError&) {
  }
  return 0;
}
