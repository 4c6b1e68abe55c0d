#pragma once

// The client-side TLS context of a handler. Includes Asio's SSL support: keep it out of public
// headers.

#include <boost/asio/ssl/context.hpp>

#include "platform/http/client/http_client_handler.h"

namespace tallwick::platform::http::client {

struct HttpClientHandler::TlsContext {
  // TLS 1.2 and 1.3, the system trust store loaded; the verdict is read after the handshake.
  TlsContext();
  boost::asio::ssl::context context;
};

}  // namespace tallwick::platform::http::client
