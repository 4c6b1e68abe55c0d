#pragma once

// One connection to an upstream server (TCP, or TLS over TCP) with what the pool needs to know
// about it. Internal to the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/http/byte_transport.h"
#include "platform/http/client/http_client_handler.h"

namespace tallwick::platform::http::client {

struct UpstreamAddress {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  int port = 0;
  friend bool operator==(const UpstreamAddress&, const UpstreamAddress&) = default;
};

struct UpstreamConnection {
  // Keeps the TLS context the transport uses alive; declared first, so it goes last.
  std::shared_ptr<const HttpClientHandler> handler;
  std::unique_ptr<ByteTransport> transport;
  std::chrono::steady_clock::time_point created;
  int descriptor = -1;
  // The ALPN protocol the server chose; empty without TLS or ALPN.
  std::string alpn;

  // Whether an idle connection still looks usable: the peer neither closed it nor sent anything.
  bool LooksIdleAndOpen() const noexcept;
};

// Resolves the host, connects (IPv4 or IPv6, within the handler's connect time-out) and, for TLS,
// runs the handshake (offering the handler's ALPN protocols, without "h2" unless `offer_h2`) and
// the server-certificate check. Throws HttpRequestError, or HttpTimeoutError when the connect
// time-out passes.
boost::asio::awaitable<std::unique_ptr<UpstreamConnection>> ConnectAsync(
    const UpstreamAddress& address, std::shared_ptr<const HttpClientHandler> handler,
    bool offer_h2);

}  // namespace tallwick::platform::http::client
