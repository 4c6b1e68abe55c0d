#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/http/transport/tls_options.h"

namespace tallwick::worker::state {
class RuntimeState;
}

namespace tallwick::worker::frontend {

class WorkerDefaultCertificateProvider;

struct ProtocolSelectionState {
  const state::RuntimeState& Runtime;
  const WorkerDefaultCertificateProvider& DefaultCertProvider;
};

// The TLS options of every handshake on the HTTPS listener, chosen by the SNI name: the bound
// certificate (else the default one), ALPN "h2" + "http/1.1" for sites with HTTP/2 or gRPC (else
// "http/1.1"), TLS 1.3 only for sites that require it (else 1.2 and 1.3). Certificate and site
// are looked up independently, each in the snapshot current at its lookup.
class ProtocolSelection {
 public:
  static const std::shared_ptr<const platform::http::AlpnProtocols>& AlpnHttp2AndHttp11();
  static const std::shared_ptr<const platform::http::AlpnProtocols>& AlpnHttp11Only();

  static platform::http::TlsServerOptions Build(const ProtocolSelectionState& state,
                                                std::optional<std::string_view> server_name);
  // The listener's per-handshake callback; `state` must outlive the listener.
  static platform::http::TlsOptionsSelector SelectServerOptions(
      const ProtocolSelectionState& state);
};

}  // namespace tallwick::worker::frontend
