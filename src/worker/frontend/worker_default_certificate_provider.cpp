/*
 * Creates the worker's fallback certificate, a self-signed RSA certificate generated once per
 * provider, and wraps it in a server certificate context for handshakes with no bound certificate.
 */
#include "worker/frontend/worker_default_certificate_provider.h"

#include "platform/crypto/certificate_builder.h"
#include "platform/crypto/private_key.h"

namespace tallwick::worker::frontend {
namespace {

platform::crypto::Certificate CreateDefaultCertificate() {
  namespace crypto = platform::crypto;
  const crypto::PrivateKey key = crypto::PrivateKey::GenerateRsa(2048);
  const auto now = platform::DateTimeOffset::UtcNow();
  crypto::CertificateProfile profile;
  profile.subject =
      crypto::DistinguishedName::Parse("CN=tallwick-worker-default-binding, O=Tallwick");
  profile.dns_names = {"tallwick-worker-default"};
  // Backdating validity by one day lets clients whose clocks run behind the worker's accept a
  // certificate that was just made.
  profile.not_before = now.AddTicks(-platform::DateTimeOffset::kTicksPerDay);
  profile.not_after = now.AddYears(10);
  return crypto::CreateSelfSigned(profile, key);
}

}  // namespace

// context_ is built from certificate_, so certificate_ must be declared before context_ for it to
// be initialised first.
WorkerDefaultCertificateProvider::WorkerDefaultCertificateProvider()
    : certificate_(CreateDefaultCertificate()),
      context_(platform::http::ServerCertificateContext::Create(certificate_)) {}

}  // namespace tallwick::worker::frontend
