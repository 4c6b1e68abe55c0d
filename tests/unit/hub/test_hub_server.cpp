/*
 * Runs a TLS HTTP and WebSocket server on one io_context, driven by a thread of its own. The
 * constructor binds an ephemeral loopback port and starts AcceptLoop. AcceptLoop spawns Serve for
 * each connection; Serve records every request, answers negotiate POSTs through the test's
 * callback, and hands an upgrade to ServeWebSocket. ServeWebSocket reads the client's first
 * message as its handshake and may answer it, then runs ReaderLoop (splitting records) alongside
 * WriterLoop (draining the outbox). Test-thread calls never touch a stream directly: ServerSocket
 * methods post operations onto the server's executor, and accessors copy results out under the
 * mutexes.
 */
#include "test_hub_server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>

#include "platform/core/text.h"

namespace tallwick::platform::hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Compares names case-insensitively and returns the first match, so a repeated field yields only
// its first value; nullopt when the field is absent.
std::optional<std::string> SeenRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

// Shared by the ServerSocket handles a test holds, the reader and writer coroutines and the pong
// callback; it lives as long as any of them holds the shared_ptr.
struct ServerSocket::State {
  // wake uses the stream's executor, so its completions run on the server thread together with the
  // stream's other operations.
  explicit State(websocket::stream<TlsStream> s) : ws(std::move(s)), wake(ws.get_executor()) {}
  websocket::stream<TlsStream> ws;
  // Written only on the server's thread; read by the test under the mutex.
  mutable std::mutex mutex;
  std::vector<std::string> records;
  // Bytes received after the last separator, held until a later read completes the record.
  std::string partial;
  std::size_t pongs = 0;
  bool ended = false;
  std::optional<std::uint16_t> close_code;
  // Operations queued for the writer (server thread only).
  std::deque<std::function<asio::awaitable<void>(State&)>> outbox;
  // Set to expire at time_point::max, so a wait on it ends only when Enqueue or Drop cancels it.
  asio::steady_timer wake;
  bool dropped = false;
};

namespace {

// Runs queued operations one at a time, in the order Enqueue posted them, so two writes on the
// stream never overlap; the loop ends only when woken with dropped set.
asio::awaitable<void> WriterLoop(std::shared_ptr<ServerSocket::State> state) {
  for (;;) {
    while (state->outbox.empty()) {
      state->wake.expires_at(std::chrono::steady_clock::time_point::max());
      // as_tuple turns the cancellation into a value instead of an exception, so a cancel just
      // leads to a fresh check of the queue.
      co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (state->dropped) co_return;
    }
    auto operation = std::move(state->outbox.front());
    state->outbox.pop_front();
    // An operation that throws is discarded, and the loop moves on to the next one instead of
    // ending the writer.
    try {
      co_await operation(*state);
    } catch (const std::exception&) {
    }
  }
}

// Reads messages until the stream fails or closes, appends them to partial and cuts complete
// records out; it is the only writer of records, ended and close_code.
asio::awaitable<void> ReaderLoop(std::shared_ptr<ServerSocket::State> state) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, n] = co_await state->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // The lock is taken only after the read completed, so the test's accessors are not blocked
    // while the reader waits for data.
    const std::lock_guard lock(state->mutex);
    // Any read error ends the socket, a clean close included; the code is kept only when the
    // client's close frame carried one.
    if (error) {
      state->ended = true;
      if (state->ws.reason().code != websocket::close_code::none) {
        state->close_code = state->ws.reason().code;
      }
      co_return;
    }
    state->partial += beast::buffers_to_string(buffer.data());
    buffer.consume(n);
    // Example: partial "a<sep>b" yields the record "a" and keeps "b"; two separators in one
    // message yield two records, and an empty record between adjacent separators is kept.
    for (std::size_t sep; (sep = state->partial.find('\x1e')) != std::string::npos;) {
      state->records.push_back(state->partial.substr(0, sep));
      state->partial.erase(0, sep + 1);
    }
  }
}

// Posts instead of touching outbox directly, because tests call this from their own thread; the
// handler runs on the server thread, where outbox and wake are used, and cancelling wake rouses a
// waiting WriterLoop.
void Enqueue(const std::shared_ptr<ServerSocket::State>& state,
             std::function<asio::awaitable<void>(ServerSocket::State&)> operation) {
  asio::post(state->ws.get_executor(), [state, operation = std::move(operation)]() mutable {
    state->outbox.push_back(std::move(operation));
    state->wake.cancel();
  });
}

}  // namespace

void ServerSocket::Send(std::string text) {
  Enqueue(state_, [text = std::move(text)](State& s) -> asio::awaitable<void> {
    // Text mode is a setting of the stream, so it is set again before each send.
    s.ws.text(true);
    co_await s.ws.async_write(asio::buffer(text), asio::use_awaitable);
  });
}

void ServerSocket::Ping() {
  Enqueue(state_, [](State& s) -> asio::awaitable<void> {
    co_await s.ws.async_ping({}, asio::use_awaitable);
  });
}

void ServerSocket::Close(std::uint16_t code, std::string reason) {
  // The code is cast without any check, so a test can send any value and the client must judge it.
  Enqueue(state_, [code, reason = std::move(reason)](State& s) -> asio::awaitable<void> {
    co_await s.ws.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason),
        asio::use_awaitable);
  });
}

// Bypasses the writer queue: shutdown and close run at once on the server thread, so queued
// operations that have not run yet fail or never run. Setting dropped before the cancel makes
// WriterLoop return instead of waiting again.
void ServerSocket::Drop() {
  auto state = state_;
  asio::post(state->ws.get_executor(), [state] {
    state->dropped = true;
    boost::system::error_code ignored;
    state->ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    state->ws.next_layer().next_layer().close(ignored);
    state->wake.cancel();
  });
}

// Returns a copy under the lock, so the test can inspect it while the reader keeps appending.
std::vector<std::string> ServerSocket::Records() const {
  const std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t ServerSocket::Pongs() const {
  const std::lock_guard lock(state_->mutex);
  return state_->pongs;
}

bool ServerSocket::Ended() const {
  const std::lock_guard lock(state_->mutex);
  return state_->ended;
}

std::optional<std::uint16_t> ServerSocket::ClientCloseCode() const {
  const std::lock_guard lock(state_->mutex);
  return state_->close_code;
}

// Owns everything the server thread touches; the io_context is declared first, so it is destroyed
// after the acceptor and TLS context declared after it.
struct TestHubServer::Impl {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  Options options;

  // Guards negotiate, negotiations, requests, sockets and handshakes, which the server thread
  // writes and the test reads.
  mutable std::mutex mutex;
  std::function<NegotiateAnswer(const SeenRequest&, int)> negotiate =
      [](const SeenRequest&, int n) { return DefaultNegotiateAnswer(n); };
  int negotiations = 0;
  std::vector<SeenRequest> requests;
  std::vector<ServerSocket> sockets;
  std::vector<std::string> handshakes;

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(context, Serve(this, std::move(socket)), asio::detached);
    }
  }

  // Static with a raw Impl pointer: Impl outlives every coroutine, because the destructor stops
  // and joins the thread before impl_ is freed.
  static asio::awaitable<void> Serve(Impl* self, tcp::socket socket) {
    TlsStream stream(std::move(socket), self->tls);
    // A failed handshake, a client without a certificate chaining to the authority included, ends
    // the connection without any HTTP reply.
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
    if (handshake_error) co_return;
    std::string subject;
    // The get1 call returns a counted reference, released by X509_free below. The zeroed buffer
    // leaves the subject empty when no common name is found.
    if (X509* presented = SSL_get1_peer_certificate(stream.native_handle())) {
      std::array<char, 256> name{};
      X509_NAME_get_text_by_NID(X509_get_subject_name(presented), NID_commonName, name.data(),
                                static_cast<int>(name.size()));
      subject = name.data();
      X509_free(presented);
    }
    beast::flat_buffer buffer;
    // Serves several requests on one kept-alive connection; buffer carries any bytes read past the
    // previous request into the next read.
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      auto [read_error, n] =
          co_await bhttp::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (read_error) co_return;
      SeenRequest seen{
          std::string(request.method_string()), std::string(request.target()), {}, subject};
      for (const auto& field : request)
        seen.headers.emplace_back(field.name_string(), field.value());
      // Only POSTs are counted, whatever their path, so number stays 0 for other methods.
      int number = 0;
      // The callback is copied under the lock and called after it is released, so a callback that
      // calls Requests or OnNegotiate does not deadlock on the non-recursive mutex.
      std::function<NegotiateAnswer(const SeenRequest&, int)> negotiate;
      {
        const std::lock_guard lock(self->mutex);
        self->requests.push_back(seen);
        if (request.method() == bhttp::verb::post) number = ++self->negotiations;
        negotiate = self->negotiate;
      }
      // The stream moves into ServeWebSocket, so this coroutine must return afterwards rather than
      // loop.
      if (websocket::is_upgrade(request)) {
        co_await self->ServeWebSocket(std::move(stream), std::move(buffer), std::move(request));
        co_return;
      }
      bhttp::response<bhttp::string_body> response;
      // The query is cut off before matching: "/hub/negotiate?x=1" becomes "/hub/negotiate" and
      // matches. Any other request gets a 404 with an empty body.
      if (request.method() == bhttp::verb::post &&
          seen.target.substr(0, seen.target.find('?')).ends_with("/negotiate")) {
        const NegotiateAnswer answer = negotiate(seen, number);
        response.result(answer.status);
        response.set(bhttp::field::content_type, "application/json");
        response.body() = answer.body;
      } else {
        response.result(404);
      }
      // HTTP/1.1 keeps the connection open for the next request; prepare_payload sets
      // Content-Length from the body.
      response.version(11);
      response.prepare_payload();
      auto [write_error, written] =
          co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (write_error) co_return;
    }
  }

  asio::awaitable<void> ServeWebSocket(TlsStream stream, beast::flat_buffer buffer,
                                       bhttp::request<bhttp::string_body> request) {
    auto state =
        std::make_shared<ServerSocket::State>(websocket::stream<TlsStream>(std::move(stream)));
    // Holds the state weakly: the callback is stored inside ws, which is inside state, so a strong
    // pointer would keep state alive through itself.
    state->ws.control_callback([weak = std::weak_ptr<ServerSocket::State>(state)](
                                   websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto s = weak.lock()) {
        const std::lock_guard lock(s->mutex);
        ++s->pongs;
      }
    });
    auto [accept_error] =
        co_await state->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    // The client's handshake record comes first.
    beast::flat_buffer message;
    // The first message after the upgrade is taken as the handshake and not run through the record
    // splitter, so Records holds only later messages.
    auto [read_error, n] =
        co_await state->ws.async_read(message, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (read_error) co_return;
    std::string handshake = beast::buffers_to_string(message.data());
    {
      const std::lock_guard lock(mutex);
      handshakes.push_back(handshake);
      sockets.emplace_back(state);
    }
    (void)buffer;
    // Written directly, before WriterLoop starts, so it reaches the client ahead of anything a
    // test queues.
    if (options.handshake_answer) {
      state->ws.text(true);
      auto [write_error, written] = co_await state->ws.async_write(
          asio::buffer(*options.handshake_answer), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (write_error) co_return;
    }
    // The writer runs detached with its own reference to state, while the reader runs in this
    // coroutine.
    asio::co_spawn(context, WriterLoop(state), asio::detached);
    co_await ReaderLoop(state);
  }
};

// Example: number 3 gives status 200 with connectionId "connection-3" and connectionToken
// "token-3".
NegotiateAnswer TestHubServer::DefaultNegotiateAnswer(int number) {
  const std::string n = std::to_string(number);
  return {200, R"({"connectionId":"connection-)" + n + R"(","connectionToken":"token-)" + n +
                   R"(","negotiateVersion":1,"availableTransports":[{"transport":"WebSockets",)"
                   R"("transferFormats":["Text","Binary"]},{"transport":"ServerSentEvents",)"
                   R"("transferFormats":["Text"]}]})"};
}

TestHubServer::TestHubServer(const tallwick::testing::TestCa& authority, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Issued for localhost, the host that Url puts in every address.
  const tallwick::testing::Certificate server = authority.IssueServer({"localhost"});
  SSL_CTX* tls = impl_->tls.native_handle();
  SSL_CTX_use_certificate(tls, server.NativeHandle());
  SSL_CTX_use_PrivateKey(tls, server.NativePrivateKey());
  // A certificate is asked for and must chain to the test authority.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(tls), authority.Root().NativeHandle());
  // With no verify callback, OpenSSL's chain check against the store decides; FAIL_IF_NO_PEER_CERT
  // makes a missing client certificate end the handshake.
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  // Port 0 lets the system pick a free port, which is read back into port_ after bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so run() has work and does not return at once.
  asio::co_spawn(impl_->context, impl_->AcceptLoop(), asio::detached);
  thread_ = std::thread([impl = impl_.get()] { impl->context.run(); });
}

// Stopping the context abandons the pending coroutines; join must finish before impl_ is
// destroyed, since the thread uses its raw pointer.
TestHubServer::~TestHubServer() {
  impl_->context.stop();
  thread_.join();
}

std::string TestHubServer::Url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

// Affects later requests only; a request that has already copied the callback in Serve still uses
// the old one.
void TestHubServer::OnNegotiate(std::function<NegotiateAnswer(const SeenRequest&, int)> answer) {
  const std::lock_guard lock(impl_->mutex);
  impl_->negotiate = std::move(answer);
}

std::vector<SeenRequest> TestHubServer::Requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// The copies share State with the server, so the returned handles keep seeing new records and
// pongs.
std::vector<ServerSocket> TestHubServer::Sockets() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->sockets;
}

std::vector<std::string> TestHubServer::Handshakes() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

}  // namespace tallwick::platform::hub::testing
