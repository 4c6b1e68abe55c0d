/*
 * Runs the HTTP server. StartAsync builds an I/O thread pool and, for each thread, a connection
 * registry, a deadline wheel and a TLS context (only when a listener uses TLS). It then opens one
 * or two listening sockets per thread for each listener and spawns one accept loop per socket on
 * that socket's thread. Each accepted socket takes a slot from the connection counter and goes to
 * the ConnectionRoad together with its thread's registry, wheel and TLS context. StopAsync closes
 * the acceptors, notifies the registries, polls the counter until it reaches zero, force-closes
 * whatever remains, and then stops and joins the pool.
 */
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
#include "platform/http/server/connection_counter.h"
#include "platform/http/server/connection_registry.h"
#include "platform/http/server/connection_road.h"
#include "platform/http/server/deadline_wheel.h"
#include "platform/http/server/listen_socket.h"
#include "platform/http/transport/tls/tls_server_context.h"

namespace tallwick::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// How often a stopping server looks whether its connections are gone, and how long it waits for
// the ones it closed to unwind.
constexpr auto kStopPollInterval = 5ms;
// Once CloseAll has been posted, the stop waits at most this long before stopping the threads
// anyway.
constexpr auto kForcedCloseWait = 1s;
// After running out of descriptors, accepting pauses this long.
constexpr auto kAcceptBackoff = 50ms;

// Shortages of descriptors, buffers or memory, which a pause may clear; any other accept error is
// retried at once.
bool IsResourceShortage(const boost::system::error_code& error) noexcept {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

}  // namespace

struct HttpServer::Impl {
  struct Acceptor {
    // Index into the pool's contexts and into tls, registries and wheels; the accept loop runs on
    // this thread's context.
    std::size_t thread;
    ConnectionStart start;
    std::unique_ptr<tcp::acceptor> socket;
  };

  // Every initializer after options reads options.limits or options.logger; this works because
  // options is declared before the members that use it.
  Impl(RequestHandler& app, HttpServerOptions o)
      : application(app),
        options(std::move(o)),
        connections(options.limits.max_connections),
        upgrades(options.limits.max_upgraded_connections),
        context{application, options.limits, options.logger},
        road(context, upgrades) {}

  asio::awaitable<void> AcceptLoopAsync(Acceptor& acceptor);
  void CloseAcceptors(std::size_t thread);

  // Declaration order is destruction order in reverse: the I/O threads and what runs on them go
  // first, the state their connections use goes last.
  RequestHandler& application;
  HttpServerOptions options;
  // Bounded by max_connections; StopAsync and ConnectionCount poll its Count.
  ConnectionCounter connections;
  ConnectionCounter upgrades;
  ServerConnectionContext context;
  ConnectionRoad road;
  // One base TLS context per I/O thread (sharing their ticket keys): a handshake touches no
  // OpenSSL state that another thread's handshakes write.
  std::vector<std::unique_ptr<tls::TlsServerContext>> tls;
  // registries[t] and wheels[t] are used only on thread t: the accept loop hands them to the road,
  // and StopAsync posts its calls to that thread.
  std::vector<std::unique_ptr<ConnectionRegistry>> registries;
  std::vector<std::unique_ptr<DeadlineWheel>> wheels;
  // One bound port per listener, in the order of options.listeners; it stays empty until
  // StartAsync succeeds, which is why BoundPort throws before then.
  std::vector<std::uint16_t> ports;
  bool started = false;
  bool stopped = false;
  std::unique_ptr<async::IoThreadPool> pool;
  // Declared after pool, so the acceptors are destroyed before the contexts their sockets belong
  // to.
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
      // An aborted operation or a closed listener means CloseAcceptors ran, and only then does the
      // loop end.
      if (error == asio::error::operation_aborted || !listener.is_open()) co_return;
      options.logger.LogWarning("Accepting a connection failed: {Error}.", error.message());
      // The pause keeps the loop from spinning on a pending connection the process has no
      // descriptor for.
      if (IsResourceShortage(error)) {
        asio::steady_timer pause(listener.get_executor(), kAcceptBackoff);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    // An empty slot means the max_connections bound has been reached.
    ConnectionSlot slot = connections.TryAcquire();
    if (!slot) {
      // Over the connection limit: this one is closed at once; the others go on.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const std::size_t t = acceptor.thread;
    // When no listener uses TLS, tls is empty and the thread gets a null TLS context.
    const ConnectionThread thread{*registries[t], *wheels[t], tls.empty() ? nullptr : tls[t].get()};
    // The slot moves into the road together with the socket.
    road.Enter(std::move(socket), peer, std::move(slot), thread, acceptor.start);
  }
}

// Touches only the acceptors of one thread, so it can run from a lambda posted to that thread.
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
  // The pool exists only after StartAsync, so a server that never started has no threads to stop.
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

// Everything is built in locals and moved into impl only after every listener has opened. A throw
// therefore leaves started false and impl empty, and the locals close the sockets and drop the
// unstarted pool.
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
    // All the thread contexts share one set of ticket keys, so a ticket issued on one thread can
    // resume a session on another.
    const tls::TicketKeys keys = tls::TicketKeys::Generate();
    for (std::size_t t = 0; t < threads; ++t) {
      tls_contexts.push_back(std::make_unique<tls::TlsServerContext>(options.tls_selector,
                                                                     /*http2_enabled=*/true, keys));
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
  // Rounded up to whole seconds and at least 1. For example, 10 s and 5 s time-outs give 5; 1500
  // ms gives 2; a zero time-out gives 1.
  settings.defer_accept_seconds = static_cast<int>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(first_timeout).count()));
  std::vector<Impl::Acceptor> acceptors;
  std::vector<std::uint16_t> ports;
  std::vector<ListenSocket> port_claims;
  for (const ListenerOptions& listener : options.listeners) {
    if (listener.tls && listener.http2_prior_knowledge) {
      throw ArgumentError("listeners", "HTTP/2 with prior knowledge is for plain listeners.");
    }
    const ConnectionStart start = listener.tls ? ConnectionStart::Tls
                                  : listener.http2_prior_knowledge
                                      ? ConnectionStart::Http2PriorKnowledge
                                      : ConnectionStart::Http1;
    // group.port is the port actually bound, which differs from listener.port only when 0 was
    // asked for.
    ListenGroup group = OpenListenSockets(listener.address, listener.port, threads, settings);
    ports.push_back(group.port);
    port_claims.push_back(std::move(group.claim));
    for (std::size_t t = 0; t < threads; ++t) {
      for (ListenSocket& socket : group.sockets[t]) {
        auto acceptor = std::make_unique<tcp::acceptor>(pool->Context(t));
        const tcp protocol = socket.IsIpv6() ? tcp::v6() : tcp::v4();
        // Release hands the descriptor to asio, so the ListenSocket no longer closes it.
        acceptor->assign(protocol, socket.Release());
        acceptors.push_back(Impl::Acceptor{t, start, std::move(acceptor)});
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
    // The loop holds a reference to its Acceptor; impl.acceptors is never resized after this, so
    // the reference stays valid.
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
  // A second stop, or a stop before any start, returns at once.
  if (!impl.started || impl.stopped) co_return;
  impl.stopped = true;
  // The posted lambdas hold a raw pointer; the pool is joined, here or in the destructor, before
  // Impl is destroyed.
  Impl* const state = &impl;
  for (std::size_t t = 0; t < impl.pool->Size(); ++t) {
    // Posted so that each thread closes its own acceptors and registry, which only that thread
    // touches.
    asio::post(impl.pool->Context(t), [state, t] {
      state->CloseAcceptors(t);
      state->registries[t]->NotifyStopping();
    });
  }

  // Connections finish their current exchange, or the stop's cancellation ends the wait.
  while (impl.connections.Count() > 0 && !cancellation.IsCancellationRequested()) {
    try {
      // DelayAsync throws once the stop is cancelled; the exception is swallowed so that the loop
      // condition sees the cancellation and the forced close follows.
      co_await async::DelayAsync(kStopPollInterval, cancellation);
    } catch (const OperationCanceledError&) {
    }
  }
  const std::size_t remaining = impl.connections.Count();
  if (remaining > 0) {
    impl.options.logger.LogInformation("Closing {Count} connections that did not finish in time.",
                                       remaining);
    for (std::size_t t = 0; t < impl.pool->Size(); ++t) {
      // Connections that did not finish their exchange in time are closed on their own threads.
      asio::post(impl.pool->Context(t), [state, t] { state->registries[t]->CloseAll(); });
    }
    const auto give_up = std::chrono::steady_clock::now() + kForcedCloseWait;
    while (impl.connections.Count() > 0 && std::chrono::steady_clock::now() < give_up) {
      // No cancellation here: this wait is bounded only by kForcedCloseWait.
      co_await async::DelayAsync(kStopPollInterval, async::CancellationToken::None());
    }
  }
  impl.pool->Stop();
  impl.pool->Join();
  // The threads may have stopped before the posted close ran; with them joined, closing here races
  // with nothing. The ports are free for the next server once StopAsync returns.
  for (std::size_t t = 0; t < impl.pool->Size(); ++t)
    impl.CloseAcceptors(t);
  // The claims go last, after the listening sockets have closed, so a new server can claim the
  // address and port once this returns.
  impl.port_claims.clear();
}

std::uint16_t HttpServer::BoundPort(std::size_t listener_index) const {
  if (listener_index >= impl_->ports.size()) {
    // A listener index past the ports list, including any index before a successful start, throws.
    throw ArgumentError("listener_index", "No such listener, or the server has not started.");
  }
  return impl_->ports[listener_index];
}

std::size_t HttpServer::ConnectionCount() const noexcept {
  return impl_->connections.Count();
}

}  // namespace tallwick::platform::http
