#pragma once

// The road of one accepted connection, read top-down in connection_road.cpp:
//
//   accept (HttpServer's acceptors, one per I/O thread and port)
//     -> transport: TCP, or TLS over TCP
//     -> TLS only: the handshake, with the certificate, ALPN list and versions that the
//        selector chooses for the SNI name (transport/tls), under the handshake time-out
//     -> one branch on the protocol: ALPN "h2" (or a plain listener with prior knowledge)
//        -> Http2Connection; anything else -> Http1Connection
//
// Whatever the branch, the connection runs under the same per-thread machinery: a
// ConnectionCore holds its place in the connection limit and in the thread's registry (which
// tells it that the server stops, and closes it when the stop's grace is over) and its entry on
// the thread's deadline wheel (handshake, request headers, keep-alive idle, minimum data rates).
// Nothing on the road calls back into the server.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/http/server/connection_core.h"
#include "platform/http/server/connection_counter.h"
#include "platform/http/server/connection_info.h"
#include "platform/http/server/connection_registry.h"
#include "platform/http/server/deadline_wheel.h"
#include "platform/http/server/server_connection_context.h"

namespace tallwick::platform::http {

namespace tls {
class TlsServerContext;
}
namespace http1 {
class Http1Connection;
}

// What the connections of one I/O thread share. Only that thread touches it.
struct ConnectionThread {
  ConnectionRegistry& registry;
  DeadlineWheel& deadlines;
  // The thread's base TLS context; null without a TLS listener.
  const tls::TlsServerContext* tls = nullptr;
};

// How a listener's connections begin.
enum class ConnectionStart {
  Http1,                // plain TCP, HTTP/1.1
  Http2PriorKnowledge,  // plain TCP, HTTP/2 from the first byte
  Tls,                  // TLS, then HTTP/1.1 or HTTP/2 by ALPN
};

class ConnectionRoad {
 public:
  // `server` and `upgrades` (the count of upgraded connections) must outlive every connection.
  ConnectionRoad(const ServerConnectionContext& server, ConnectionCounter& upgrades) noexcept
      : server_(server), upgrades_(upgrades) {}

  // Takes an accepted connection, counted in `slot`, onto the road on `thread`'s I/O thread
  // (the caller's). Returns at once; the connection lives on until it ends.
  void Enter(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
             ConnectionSlot slot, const ConnectionThread& thread, ConnectionStart start);

 private:
  // The TLS part of the road: handshake, then the protocol ALPN chose. Returns the HTTP/1.1
  // connection when it went idle (the caller parks it), else null.
  boost::asio::awaitable<std::unique_ptr<http1::Http1Connection>> TlsAsync(
      std::shared_ptr<ConnectionCore> core, ConnectionInfo info);

  const ServerConnectionContext& server_;
  ConnectionCounter& upgrades_;
};

}  // namespace tallwick::platform::http
