#pragma once

#include <memory>

#include "platform/crypto/certificate.h"
#include "platform/http/transport/tls_options.h"

namespace tallwick::worker::frontend {

// The self-signed certificate served when no bound certificate matches a handshake's server name:
// a new RSA-2048 key and certificate at every start, never stored. Subject
// "CN=tallwick-worker-default-binding, O=Tallwick", one DNS name "tallwick-worker-default", valid
// from a day before start for ten years.
class WorkerDefaultCertificateProvider {
 public:
  WorkerDefaultCertificateProvider();

  const platform::crypto::Certificate& Certificate() const noexcept { return certificate_; }
  const std::shared_ptr<const platform::http::ServerCertificateContext>& Context() const noexcept {
    return context_;
  }

 private:
  platform::crypto::Certificate certificate_;
  std::shared_ptr<const platform::http::ServerCertificateContext> context_;
};

}  // namespace tallwick::worker::frontend
