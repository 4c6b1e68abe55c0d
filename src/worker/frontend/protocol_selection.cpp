/*
 * Chooses the TLS server options for each HTTPS handshake from its SNI name, combining the site's
 * feature flags with its bound certificate. SelectServerOptions wraps Build in a callback that
 * holds the state by reference. The two ALPN lists are built once and shared by every options
 * object.
 */
#include "worker/frontend/protocol_selection.h"

#include "worker/frontend/worker_default_certificate_provider.h"
#include "worker/state/runtime_state.h"

namespace tallwick::worker::frontend {

using platform::http::AlpnProtocols;
using platform::http::TlsServerOptions;
using platform::http::TlsVersion;
using state::CertificateContextPtr;
using state::SiteHostInfoPtr;

const std::shared_ptr<const AlpnProtocols>& ProtocolSelection::AlpnHttp2AndHttp11() {
  // A function-local static is initialised once, so every handshake gets the same shared list.
  static const auto list = std::make_shared<const AlpnProtocols>(AlpnProtocols{"h2", "http/1.1"});
  return list;
}

const std::shared_ptr<const AlpnProtocols>& ProtocolSelection::AlpnHttp11Only() {
  static const auto list = std::make_shared<const AlpnProtocols>(AlpnProtocols{"http/1.1"});
  return list;
}

TlsServerOptions ProtocolSelection::Build(const ProtocolSelectionState& state,
                                          std::optional<std::string_view> server_name) {
  const SiteHostInfoPtr site = state.Runtime.GetSite(server_name);
  CertificateContextPtr certificate = state.Runtime.GetCertificate(server_name);
  // A name with no bound certificate, or no name at all, gets the worker's default certificate.
  if (!certificate) certificate = state.DefaultCertProvider.Context();
  // With no site for the name, the handshake offers only "http/1.1" and accepts TLS 1.2 and 1.3.
  const bool http2 = site && (models::HasFlag(site->Features, models::SiteFeatures::EnableHttp2) ||
                              models::HasFlag(site->Features, models::SiteFeatures::EnableGrpc));
  const bool tls13_only =
      site && models::HasFlag(site->Features, models::SiteFeatures::RequireTls13);
  TlsServerOptions options;
  options.certificate = std::move(certificate);
  options.alpn = http2 ? AlpnHttp2AndHttp11() : AlpnHttp11Only();
  options.min_version = tls13_only ? TlsVersion::Tls13 : TlsVersion::Tls12;
  options.max_version = TlsVersion::Tls13;
  return options;
}

platform::http::TlsOptionsSelector ProtocolSelection::SelectServerOptions(
    const ProtocolSelectionState& state) {
  // The lambda captures `state` by reference, so it dangles if the state dies before the listener.
  return [&state](std::optional<std::string_view> sni) { return Build(state, sni); };
}

}  // namespace tallwick::worker::frontend
