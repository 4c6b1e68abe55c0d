#include "platform/http/client/http_client_handler.h"

#include "platform/http/transport/tls/tls_client_context.h"

namespace tallwick::platform::http::client {
namespace {

TlsClientOptions TlsOptionsOf(const HttpClientHandlerSettings& settings) {
  TlsClientOptions options;
  options.accept_any_server_certificate = settings.accept_any_server_certificate;
  options.server_certificate_check = settings.server_certificate_check;
  options.alpn = settings.alpn_protocols;
  return options;
}

}  // namespace

std::shared_ptr<const HttpClientHandler> HttpClientHandler::Create(
    HttpClientHandlerSettings settings) {
  return std::make_shared<const HttpClientHandler>(ConstructionKey{}, std::move(settings));
}

HttpClientHandler::HttpClientHandler(ConstructionKey, HttpClientHandlerSettings settings)
    : settings_(std::move(settings)),
      tls_(std::make_unique<const tls::TlsClientContext>(TlsOptionsOf(settings_))) {}

HttpClientHandler::~HttpClientHandler() = default;

}  // namespace tallwick::platform::http::client
