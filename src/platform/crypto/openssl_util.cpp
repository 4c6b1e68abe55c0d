/*
 * Helpers for handing buffers to OpenSSL: a length check against int, and memory BIOs for reading
 * bytes and collecting written text.
 */
#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::crypto {

int OpenSslLength(std::size_t size, const char* what) {
  // A buffer of 3 GiB, for example, throws instead of wrapping to a negative int.
  if (size > static_cast<std::size_t>(INT_MAX)) ThrowCryptoError(what);
  return static_cast<int>(size);
}

BioPtr OpenMemoryBio(ByteView data) {
  // BIO_new_mem_buf does not copy; with an empty span it still needs a valid pointer.
  static constexpr unsigned char kEmpty = 0;
  const void* p = data.empty() ? &kEmpty : data.data();
  BioPtr bio(BIO_new_mem_buf(p, OpenSslLength(data.size(), "Input too large")));
  if (!bio) ThrowCryptoError("Could not allocate a memory BIO");
  return bio;
}

BioPtr NewMemoryBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) ThrowCryptoError("Could not allocate a memory BIO");
  return bio;
}

std::string MemoryBioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // An empty BIO or a failed query gives an empty string, not an exception.
  if (length <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace tallwick::platform::crypto
