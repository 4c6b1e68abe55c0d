#include "platform/http/server/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/async/awaitable_cancellation.h"
#include "platform/async/io_thread_pool.h"
#include "platform/core/errors.h"
#include "platform/http/server/connection_core.h"
#include "platform/http/server/connection_counter.h"
#include "platform/http/server/connection_registry.h"
#include "platform/http/server/http1/http1_connection.h"
#include "platform/http/server/listen_socket.h"
#include "platform/http/transport/tcp_transport.h"
#include "platform/http/transport/tls/tls_server_context.h"
#include "platform/http/transport/tls/tls_transport.h"

namespace tallwick::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// How often a stopping server looks whether its connections are gone, and how long it waits for
// the ones it closed to unwind.
constexpr auto kStopPollInterval = 5ms;
constexpr auto kForcedCloseWait = 1s;
// After running out of descriptors, accepting pauses this long.
constexpr auto kAcceptBackoff = 50ms;

std::uint64_t NextConnectionId() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string AddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

bool IsResourceShortage(const boost::system::error_code& error) noexcept {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

}  // namespace

struct HttpServer::Impl {
  struct Acceptor {
    std::size_t thread;
    bool tls;
    std::unique_ptr<tcp::acceptor> socket;
  };

  Impl(RequestHandler& app, HttpServerOptions o)
      : application(app),
        options(std::move(o)),
        connections(options.limits.max_connections),
        upgrades(options.limits.max_upgraded_connections),
        context{application, options.limits, stopping.Token(), options.logger} {}

  asio::awaitable<void> AcceptLoopAsync(Acceptor& acceptor);
  // Sets up and starts serving an accepted connection.
  void Serve(tcp::socket socket, const tcp::endpoint& peer, ConnectionSlot slot, std::size_t thread,
             bool is_tls);
  // The TLS handshake before the first HTTP/1.1 request; false when it failed or HTTP/2 served
  // the connection.
  asio::awaitable<bool> TlsPrologueAsync(http1::Http1Connection& connection);
  void CloseAcceptors(std::size_t thread);

  // Declaration order is destruction order in reverse: the I/O threads and what runs on them go
  // first, the state their connections use goes last.
  RequestHandler& application;
  HttpServerOptions options;
  ConnectionCounter connections;
  ConnectionCounter upgrades;
  async::CancellationSource stopping;
  ServerConnectionContext context;
  // One base TLS context per I/O thread (sharing their ticket keys): a handshake touches no
  // OpenSSL state that another thread's handshakes write.
  std::vector<std::unique_ptr<tls::TlsServerContext>> tls;
  std::vector<std::unique_ptr<ConnectionRegistry>> registries;
  std::vector<std::unique_ptr<DeadlineWheel>> wheels;
  std::vector<std::uint16_t> ports;
  bool started = false;
  bool stopped = false;
  std::unique_ptr<async::IoThreadPool> pool;
  std::vector<Acceptor> acceptors;
  // Hold the listeners' ports against other processes until the server has stopped.
  std::vector<ListenSocket> port_claims;
};

asio::awaitable<void> HttpServer::Impl::AcceptLoopAsync(Acceptor& acceptor) {
  tcp::acceptor& listener = *acceptor.socket;
  for (;;) {
    tcp::endpoint peer;
    auto [error, socket] =
        co_await listener.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (error == asio::error::operation_aborted || !listener.is_open()) co_return;
      options.logger.LogWarning("Accepting a connection failed: {Error}.", error.message());
      if (IsResourceShortage(error)) {
        asio::steady_timer pause(listener.get_executor(), kAcceptBackoff);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    ConnectionSlot slot = connections.TryAcquire();
    if (!slot) {
      // Over the connection limit: this one is closed at once; the others go on.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    Serve(std::move(socket), peer, std::move(slot), acceptor.thread, acceptor.tls);
  }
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
  const tcp::endpoint local = socket.local_endpoint(error);
  if (!error) {
    info.local_address = AddressText(local.address());
    info.local_port = local.port();
  }
  return info;
}

void HttpServer::Impl::Serve(tcp::socket socket, const tcp::endpoint& peer, ConnectionSlot slot,
                             std::size_t thread, bool is_tls) {
  ConnectionInfo info = AcceptedConnectionInfo(socket, peer, is_tls);
  std::unique_ptr<http1::Http1Connection> connection;
  http1::Http1Connection::Prologue prologue;
  try {
    std::shared_ptr<ServerTransport> transport;
    tls::TlsTransport* tls_transport = nullptr;
    if (is_tls) {
      auto t = std::make_shared<tls::TlsTransport>(std::move(socket), *tls[thread]);
      tls_transport = t.get();
      transport = std::move(t);
    } else {
      transport = std::make_shared<TcpTransport>(std::move(socket));
    }
    auto core = std::make_shared<ConnectionCore>(std::move(transport), *registries[thread],
                                                 *wheels[thread], std::move(slot));
    connection = std::make_unique<http1::Http1Connection>(core, std::move(info), context, upgrades);
    if (tls_transport != nullptr) {
      // Two pointers: small enough for std::function to keep without allocating.
      prologue = [this, &http1 = *connection] { return TlsPrologueAsync(http1); };
    }
  } catch (const std::exception& e) {
    options.logger.LogWarning(e, "Setting up a connection from {RemoteAddress} failed.",
                              info.remote_address);
    return;
  }
  http1::Http1Connection::Start(std::move(connection), std::move(prologue));
}

asio::awaitable<bool> HttpServer::Impl::TlsPrologueAsync(http1::Http1Connection& connection) {
  ConnectionCore& core = connection.Core();
  auto& transport = static_cast<tls::TlsTransport&>(core.Transport());
  ConnectionInfo& info = connection.Info();
  core.SetPhaseReason(AbortReason::HandshakeTimeout);
  core.Deadlines().Set(DeadlineKind::Phase,
                       info.accepted_at + options.limits.tls_handshake_timeout);
  std::exception_ptr failure;
  try {
    co_await transport.HandshakeAsync();
  } catch (...) {
    failure = std::current_exception();
  }
  core.Deadlines().Clear(DeadlineKind::Phase);
  if (failure) {
    if (const std::exception_ptr selection = transport.SelectionError()) {
      options.logger.LogError(
          selection, "The TLS options selector failed for connection {ConnectionId}.", info.id);
    } else {
      options.logger.LogDebug(failure,
                              "TLS handshake of connection {ConnectionId} from {RemoteAddress} "
                              "failed ({Reason}).",
                              info.id, info.remote_address, Describe(core.Reason()));
    }
    core.Transport().Close();
    co_return false;
  }
  info.sni = transport.TakeServerName();
  info.tls_protocol = transport.ProtocolName();
  info.alpn = transport.NegotiatedAlpn();
  if (info.alpn != "h2" || !options.http2) co_return true;

  try {
    co_await options.http2(core.SharedTransport(), info, context);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) options.logger.LogDebug(failure, "An HTTP/2 connection failed.");
  co_return false;
}

void HttpServer::Impl::CloseAcceptors(std::size_t thread) {
  for (Acceptor& acceptor : acceptors) {
    if (acceptor.thread != thread) continue;
    boost::system::error_code ignored;
    acceptor.socket->close(ignored);
  }
}

HttpServer::HttpServer(RequestHandler& application, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(application, std::move(options))) {}

HttpServer::~HttpServer() {
  if (impl_->pool) {
    impl_->pool->Stop();
    impl_->pool->Join();
    // The wheels' timers belong to the threads' contexts, which go before the wheels do.
    for (auto& wheel : impl_->wheels)
      wheel->Shutdown();
  }
}

std::string_view HttpServer::Name() const {
  return impl_->options.name;
}

asio::awaitable<void> HttpServer::StartAsync(async::CancellationToken cancellation) {
  Impl& impl = *impl_;
  if (impl.started) throw InvalidOperationError("The HTTP server was already started.");
  cancellation.ThrowIfCancellationRequested();
  const HttpServerOptions& options = impl.options;
  const bool any_tls = std::any_of(options.listeners.begin(), options.listeners.end(),
                                   [](const ListenerOptions& l) { return l.tls; });

  async::IoThreadPoolOptions pool_options;
  pool_options.threads = options.io_threads;
  pool_options.pin_to_cpus = options.pin_threads;
  pool_options.name_prefix = options.name;
  pool_options.on_unhandled_exception = [logger = options.logger](std::exception_ptr error) {
    logger.LogError(error, "Unhandled exception on an HTTP server thread.");
  };
  auto pool = std::make_unique<async::IoThreadPool>(std::move(pool_options));
  const std::size_t threads = pool->Size();
  std::vector<std::unique_ptr<tls::TlsServerContext>> tls_contexts;
  if (any_tls) {
    const tls::TicketKeys keys = tls::TicketKeys::Generate();
    for (std::size_t t = 0; t < threads; ++t) {
      tls_contexts.push_back(std::make_unique<tls::TlsServerContext>(
          options.tls_selector, static_cast<bool>(options.http2), keys));
    }
  }

  std::vector<std::unique_ptr<ConnectionRegistry>> registries;
  std::vector<std::unique_ptr<DeadlineWheel>> wheels;
  for (std::size_t t = 0; t < threads; ++t) {
    registries.push_back(std::make_unique<ConnectionRegistry>());
    wheels.push_back(std::make_unique<DeadlineWheel>(pool->Context(t).get_executor()));
  }

  ListenSettings settings;
  settings.backlog = options.listen_backlog;
  // A connection that has sent nothing within the first time-out it could meet is not worth
  // accepting earlier.
  const auto first_timeout =
      std::min(options.limits.request_headers_timeout, options.limits.tls_handshake_timeout);
  settings.defer_accept_seconds = static_cast<int>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(first_timeout).count()));
  std::vector<Impl::Acceptor> acceptors;
  std::vector<std::uint16_t> ports;
  std::vector<ListenSocket> port_claims;
  for (const ListenerOptions& listener : options.listeners) {
    ListenGroup group = OpenListenSockets(listener.address, listener.port, threads, settings);
    ports.push_back(group.port);
    port_claims.push_back(std::move(group.claim));
    for (std::size_t t = 0; t < threads; ++t) {
      for (ListenSocket& socket : group.sockets[t]) {
        auto acceptor = std::make_unique<tcp::acceptor>(pool->Context(t));
        const tcp protocol = socket.IsIpv6() ? tcp::v6() : tcp::v4();
        acceptor->assign(protocol, socket.Release());
        acceptors.push_back(Impl::Acceptor{t, listener.tls, std::move(acceptor)});
      }
    }
  }

  impl.tls = std::move(tls_contexts);
  impl.registries = std::move(registries);
  impl.wheels = std::move(wheels);
  impl.ports = std::move(ports);
  impl.pool = std::move(pool);
  impl.acceptors = std::move(acceptors);
  impl.port_claims = std::move(port_claims);
  impl.pool->Start();
  for (Impl::Acceptor& acceptor : impl.acceptors) {
    asio::co_spawn(impl.pool->Context(acceptor.thread), impl.AcceptLoopAsync(acceptor),
                   asio::detached);
  }
  impl.started = true;
  for (std::size_t i = 0; i < options.listeners.size(); ++i) {
    options.logger.LogInformation(
        "Listening on {Address} port {Port} ({Scheme}) with {Threads} "
        "I/O threads.",
        options.listeners[i].address, impl.ports[i], options.listeners[i].tls ? "https" : "http",
        threads);
  }
  co_return;
}

asio::awaitable<void> HttpServer::StopAsync(async::CancellationToken cancellation) {
  Impl& impl = *impl_;
  if (!impl.started || impl.stopped) co_return;
  impl.stopped = true;
  Impl* const state = &impl;
  for (std::size_t t = 0; t < impl.pool->Size(); ++t) {
    asio::post(impl.pool->Context(t), [state, t] {
      state->CloseAcceptors(t);
      state->registries[t]->NotifyStopping();
    });
  }
  impl.stopping.Cancel();

  // Connections finish their current exchange, or the stop's cancellation ends the wait.
  while (impl.connections.Count() > 0 && !cancellation.IsCancellationRequested()) {
    try {
      co_await async::DelayAsync(kStopPollInterval, cancellation);
    } catch (const OperationCanceledError&) {
    }
  }
  const std::size_t remaining = impl.connections.Count();
  if (remaining > 0) {
    impl.options.logger.LogInformation("Closing {Count} connections that did not finish in time.",
                                       remaining);
    for (std::size_t t = 0; t < impl.pool->Size(); ++t) {
      asio::post(impl.pool->Context(t), [state, t] { state->registries[t]->CloseAll(); });
    }
    const auto give_up = std::chrono::steady_clock::now() + kForcedCloseWait;
    while (impl.connections.Count() > 0 && std::chrono::steady_clock::now() < give_up) {
      co_await async::DelayAsync(kStopPollInterval, async::CancellationToken::None());
    }
  }
  impl.pool->Stop();
  impl.pool->Join();
  // The threads may have stopped before the posted close ran; with them joined, closing here races
  // with nothing. The ports are free for the next server once StopAsync returns.
  for (std::size_t t = 0; t < impl.pool->Size(); ++t)
    impl.CloseAcceptors(t);
  impl.port_claims.clear();
}

std::uint16_t HttpServer::BoundPort(std::size_t listener_index) const {
  if (listener_index >= impl_->ports.size()) {
    throw ArgumentError("listener_index", "No such listener, or the server has not started.");
  }
  return impl_->ports[listener_index];
}

std::size_t HttpServer::ConnectionCount() const noexcept {
  return impl_->connections.Count();
}

}  // namespace tallwick::platform::http
