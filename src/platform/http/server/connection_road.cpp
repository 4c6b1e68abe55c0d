/*
 * Takes an accepted socket through setup: it records the connection's details, wraps the socket in
 * a TCP or TLS transport, and builds the shared ConnectionCore that holds the slot, registry and
 * deadlines. It then starts the protocol the listener asked for. Plain HTTP/1.1 starts directly,
 * while HTTP/2 with prior knowledge and every TLS connection run as coroutines on the transport's
 * executor, with completion handlers that log failures. For TLS, TlsAsync handshakes under the
 * phase deadline, copies SNI, version and ALPN from the transport, then serves HTTP/2 or HTTP/1.1.
 */
#include "platform/http/server/connection_road.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "platform/http/server/http1/http1_connection.h"
#include "platform/http/server/http2/http2_connection.h"
#include "platform/http/transport/tcp_transport.h"
#include "platform/http/transport/tls/tls_transport.h"

namespace tallwick::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::uint64_t NextConnectionId() noexcept {
  // A function-local static shared by all threads; a relaxed fetch_add still gives each caller a
  // distinct id, starting at 1.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string AddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The connection's details known at accept time.
ConnectionInfo AcceptedConnectionInfo(const tcp::socket& socket, const tcp::endpoint& peer,
                                      bool is_tls) {
  ConnectionInfo info;
  info.id = NextConnectionId();
  info.accepted_at = std::chrono::steady_clock::now();
  info.is_tls = is_tls;
  info.remote_address = AddressText(peer.address());
  info.remote_port = peer.port();
  boost::system::error_code error;
  // The error_code overload keeps a failed local_endpoint from throwing; the local address and
  // port then stay empty and zero.
  const tcp::endpoint local = socket.local_endpoint(error);
  if (!error) {
    info.local_address = AddressText(local.address());
    info.local_port = local.port();
  }
  return info;
}

}  // namespace

void ConnectionRoad::Enter(tcp::socket socket, const tcp::endpoint& peer, ConnectionSlot slot,
                           const ConnectionThread& thread, ConnectionStart start) {
  const bool is_tls = start == ConnectionStart::Tls;
  try {
    ConnectionInfo info = AcceptedConnectionInfo(socket, peer, is_tls);
    std::shared_ptr<ServerTransport> transport;
    if (is_tls) {
      transport = std::make_shared<tls::TlsTransport>(std::move(socket), *thread.tls);
    } else {
      transport = std::make_shared<TcpTransport>(std::move(socket));
    }
    // The executor is taken before the transport is moved into the core.
    const auto executor = transport->Executor();
    auto core = std::make_shared<ConnectionCore>(std::move(transport), thread.registry,
                                                 thread.deadlines, std::move(slot));
    switch (start) {
      case ConnectionStart::Http1:
        http1::Http1Connection::Start(std::make_unique<http1::Http1Connection>(
            std::move(core), std::move(info), server_, upgrades_));
        return;
      case ConnectionStart::Http2PriorKnowledge:
        asio::co_spawn(
            executor, http2::Http2Connection::ServeAsync(std::move(core), std::move(info), server_),
            // The road outlives its connections; a copy of the logger would touch a count that
            // every thread shares.
            [this](std::exception_ptr failure) {
              if (failure) server_.logger.LogDebug(failure, "An HTTP/2 connection failed.");
            });
        return;
      case ConnectionStart::Tls:
        asio::co_spawn(
            executor, TlsAsync(std::move(core), std::move(info)),
            [this](std::exception_ptr failure, std::unique_ptr<http1::Http1Connection> idle) {
              // A TLS HTTP/1.1 connection that went idle between requests is handed to WaitIdle,
              // which keeps it alive until its next bytes arrive.
              if (idle) http1::Http1Connection::WaitIdle(std::move(idle));
              if (failure) server_.logger.LogDebug(failure, "A TLS connection failed.");
            });
        return;
    }
  } catch (const std::exception& e) {
    // A std::exception during setup is logged as a warning and ends only this connection; Enter
    // does not pass it on to the acceptor.
    server_.logger.LogWarning(e, "Setting up a connection from {RemoteAddress} failed.",
                              AddressText(peer.address()));
  }
}

asio::awaitable<std::unique_ptr<http1::Http1Connection>> ConnectionRoad::TlsAsync(
    std::shared_ptr<ConnectionCore> core, ConnectionInfo info) {
  // Enter creates a TlsTransport whenever start is Tls, the only case that leads here, so the
  // downcast matches.
  auto& transport = static_cast<tls::TlsTransport&>(core->Transport());
  core->SetPhaseReason(AbortReason::HandshakeTimeout);
  // The handshake deadline counts from accept time, not from when this coroutine first runs. If it
  // passes, the core's reason reads HandshakeTimeout.
  core->Deadlines().Set(DeadlineKind::Phase,
                        info.accepted_at + server_.limits.tls_handshake_timeout);
  std::exception_ptr failure;
  try {
    co_await transport.HandshakeAsync();
  } catch (...) {
    failure = std::current_exception();
  }
  core->Deadlines().Clear(DeadlineKind::Phase);
  if (failure) {
    // A failing options selector is logged as an error; any other handshake failure only at debug
    // level, with the core's abort reason.
    if (const std::exception_ptr selection = transport.SelectionError()) {
      server_.logger.LogError(
          selection, "The TLS options selector failed for connection {ConnectionId}.", info.id);
    } else {
      server_.logger.LogDebug(failure,
                              "TLS handshake of connection {ConnectionId} from {RemoteAddress} "
                              "failed ({Reason}).",
                              info.id, info.remote_address, Describe(core->Reason()));
    }
    transport.Close();
    co_return nullptr;
  }
  info.sni = transport.TakeServerName();
  info.tls_protocol = transport.ProtocolName();
  info.alpn = transport.NegotiatedAlpn();

  // The one branch on the protocol.
  if (info.alpn == "h2") {
    try {
      // HTTP/2 is served inside this coroutine and always yields null, so only HTTP/1.1
      // connections are parked.
      co_await http2::Http2Connection::ServeAsync(std::move(core), std::move(info), server_);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) server_.logger.LogDebug(failure, "An HTTP/2 connection failed.");
    co_return nullptr;
  }
  auto connection = std::make_unique<http1::Http1Connection>(std::move(core), std::move(info),
                                                             server_, upgrades_);
  // A true result means the connection went idle between requests, so it is returned for the
  // completion handler to park.
  if (co_await connection->ServeAsync()) co_return connection;
  co_return nullptr;
}

}  // namespace tallwick::platform::http
