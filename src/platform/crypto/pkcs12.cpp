/*
 * Reads and writes PKCS#12 bundles through OpenSSL. ReadPkcs12 parses the DER and rejects MAC
 * iteration counts above kMaxPkcs12MacIterations before PKCS12_parse is called; it then moves the
 * key, certificate and extra certificates into owning handles. WritePkcs12 requires a certificate
 * with a private key, encrypts the bags with AES-256-CBC only when a password is given, and adds a
 * SHA-256 MAC. PasswordArg turns an absent or empty password into null and wipes its own copy when
 * destroyed.
 */
#include "platform/crypto/pkcs12.h"

#include <string>

#include "platform/core/errors.h"
#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::crypto {
namespace {

// One count for both the bag encryption's key derivation and the MAC in WritePkcs12.
constexpr int kKdfIterations = 2048;

// The password as OpenSSL takes it: null for "no password". Wiped when done.
class PasswordArg {
 public:
  explicit PasswordArg(std::optional<std::string_view> password)
      : present_(password && !password->empty()), text_(present_ ? *password : "") {}
  // Only this copy is wiped; the caller's text is left untouched.
  ~PasswordArg() { OPENSSL_cleanse(text_.data(), text_.size()); }
  PasswordArg(const PasswordArg&) = delete;
  PasswordArg& operator=(const PasswordArg&) = delete;

  const char* get() const noexcept { return present_ ? text_.c_str() : nullptr; }

 private:
  bool present_;
  std::string text_;
};

void CheckMacIterations(const PKCS12* p12) {
  const ASN1_INTEGER* iterations = nullptr;
  // Only the iteration count is asked for; the other outputs are passed as null.
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
  // An absent count means one iteration.
  if (iterations != nullptr && ASN1_INTEGER_get(iterations) > kMaxPkcs12MacIterations) {
    throw CryptoError("The PKCS#12 data asks for more MAC iterations than allowed.");
  }
}

}  // namespace

Pkcs12Contents ReadPkcs12(ByteView data, std::optional<std::string_view> password) {
  const PasswordArg pass(password);
  const unsigned char* p = data.data();
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, OpenSslLength(data.size(), "PKCS#12 data too large")));
  if (!p12) ThrowCryptoError("Could not parse the PKCS#12 data");
  CheckMacIterations(p12.get());

  EVP_PKEY* raw_key = nullptr;
  X509* raw_certificate = nullptr;
  STACK_OF(X509)* raw_chain = nullptr;
  const int parsed = PKCS12_parse(p12.get(), pass.get(), &raw_key, &raw_certificate, &raw_chain);
  // Wrapped before the result is checked, so whatever PKCS12_parse did hand out is freed when the
  // throw below runs.
  EvpPkeyPtr key(raw_key);
  X509Ptr certificate(raw_certificate);
  X509StackPtr others(raw_chain);
  if (parsed != 1) ThrowCryptoError("Could not open the PKCS#12 data (wrong password or damaged)");

  CertificateCollection chain;
  // The stack may be null; sk_X509_num then returns -1 and the loop does not run.
  for (int i = 0; i < sk_X509_num(others.get()); ++i) {
    // Each certificate gains its own reference; the stack's references go when others is
    // destroyed.
    chain.emplace_back(ShareX509(sk_X509_value(others.get(), i)));
  }
  if (!certificate) {
    // Without a key OpenSSL hands every certificate over as "other" certificates.
    if (chain.empty()) throw CryptoError("The PKCS#12 data holds no certificate.");
    // The first extra certificate becomes the main one, without a key.
    Certificate first = std::move(chain.front());
    chain.erase(chain.begin());
    return Pkcs12Contents{std::move(first), std::move(chain)};
  }
  return Pkcs12Contents{Certificate(std::move(certificate), std::move(key)), std::move(chain)};
}

Bytes WritePkcs12(const Certificate& certificate, std::optional<std::string_view> password,
                  const CertificateCollection& chain) {
  // Checked before anything is allocated.
  if (!certificate.HasPrivateKey()) {
    throw ArgumentError("certificate", "The certificate has no private key.");
  }
  const PasswordArg pass(password);
  X509StackPtr others(sk_X509_new_null());
  if (!others) ThrowCryptoError("Could not allocate a certificate list");
  for (const Certificate& c : chain) {
    // The push adds no reference, so the up_ref follows it; when the push fails there is nothing
    // to undo.
    if (sk_X509_push(others.get(), c.NativeHandle()) <= 0) {
      ThrowCryptoError("Could not build a certificate list");
    }
    X509_up_ref(c.NativeHandle());  // the stack now owns one reference
  }

  // -1 leaves the bags unencrypted; NID_aes_256_cbc selects PBES2 with PBKDF2 (HMAC-SHA-256).
  const int nid = pass.get() != nullptr ? NID_aes_256_cbc : -1;
  Pkcs12Ptr p12(PKCS12_create(pass.get(), nullptr, certificate.NativePrivateKey(),
                              certificate.NativeHandle(), others.get(), nid, nid, kKdfIterations,
                              -1 /* MAC added below */, 0));
  if (!p12) ThrowCryptoError("Could not build the PKCS#12 data");
  // Runs with or without a password, so the output always carries a SHA-256 MAC at kKdfIterations.
  if (PKCS12_set_mac(p12.get(), pass.get(), -1, nullptr, 0, kKdfIterations, EVP_sha256()) != 1) {
    ThrowCryptoError("Could not add the PKCS#12 integrity check");
  }
  // EncodeDer asks for the length first, then writes and checks that the same length came out.
  return EncodeDer(p12.get(), i2d_PKCS12, "Could not encode the PKCS#12 data");
}

}  // namespace tallwick::platform::crypto
