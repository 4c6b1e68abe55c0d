/*
 * Builds the handler's TLS client context once, at construction. It allows TLS 1.2 at least, with
 * no compression or renegotiation, and loads the system trust store. It also leaves the
 * handshake's chain verdict non-fatal so the handler's policy can judge it afterwards. Create is
 * the only path that can supply the construction key.
 */
#include "platform/http/client/http_client_handler.h"

#include <openssl/ssl.h>

#include "platform/http/client/tls_client_context.h"
#include "platform/http/transport/tls/system_trust_store.h"

namespace tallwick::platform::http::client {

HttpClientHandler::TlsContext::TlsContext() : context(boost::asio::ssl::context::tls_client) {
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  tls::UseSystemTrustStore(*native);
  // The chain is still verified during the handshake; its verdict is read afterwards, where the
  // handler's policy decides.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
}

std::shared_ptr<const HttpClientHandler> HttpClientHandler::Create(
    HttpClientHandlerSettings settings) {
  return std::make_shared<const HttpClientHandler>(ConstructionKey{}, std::move(settings));
}

HttpClientHandler::HttpClientHandler(ConstructionKey, HttpClientHandlerSettings settings)
    : settings_(std::move(settings)), tls_(std::make_unique<TlsContext>()) {}

HttpClientHandler::~HttpClientHandler() = default;

}  // namespace tallwick::platform::http::client
