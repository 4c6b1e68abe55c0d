/*
 * Runs a recording HTTP/1.1 upstream on a single io_context thread. AcceptAsync numbers each
 * accepted connection and spawns ServeAsync. ServeAsync appends every received byte to raw, frames
 * requests out of a pending buffer with raw_http::ParseMessage, and writes back whatever Record
 * returns. The script, requests, raw and connections are shared between that thread and the test's
 * thread, so they sit behind one mutex that the public accessors also take.
 */
#include "raw_upstream.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "raw_http.h"

namespace tallwick::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RawUpstream::State {
  // A concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context io{1};
  // Binds port 0 at construction, so the system picks a free port and Port() is valid as soon as
  // the constructor returns.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  mutable std::mutex mutex;
  UpstreamScript script;
  std::vector<UpstreamRequest> requests;
  // Keyed by connection id, so Raw() concatenates by id order rather than by the order bytes
  // arrived across connections.
  std::map<std::size_t, std::string> raw;  // by connection
  // Clear leaves this alone, so connection ids keep rising across Clear calls.
  std::size_t connections = 0;

  asio::awaitable<void> AcceptAsync();
  asio::awaitable<void> ServeAsync(tcp::socket socket, std::size_t id);
  // The answer to a request just received: the script's, or the usual 200.
  UpstreamAnswer Record(UpstreamRequest request);
};

namespace {

std::string DefaultAnswer(const UpstreamRequest& request) {
  const std::string body = request.line + " host=" + request.host;
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

asio::awaitable<void> RawUpstream::State::AcceptAsync() {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::size_t id = 0;
    {
      const std::lock_guard lock(mutex);
      // The counter is incremented before use, so the first connection is id 1.
      id = ++connections;
    }
    asio::co_spawn(io, ServeAsync(std::move(socket), id), asio::detached);
  }
}

UpstreamAnswer RawUpstream::State::Record(UpstreamRequest request) {
  // The script runs with the mutex held, so it must not call SetScript, Clear, Requests, Summary
  // or Raw, each of which takes the same std::mutex.
  const std::lock_guard lock(mutex);
  std::optional<UpstreamAnswer> answer;
  if (script) answer = script(request);
  // When there is no script, or it returns nullopt, the default 200 naming the request line and
  // Host goes out.
  if (!answer) answer = UpstreamAnswer{DefaultAnswer(request), false};
  requests.push_back(std::move(request));
  return *answer;
}

asio::awaitable<void> RawUpstream::State::ServeAsync(tcp::socket socket, std::size_t id) {
  std::string pending;
  bool closed = false;
  try {
    while (!closed) {
      std::array<char, 16 * 1024> chunk{};
      boost::system::error_code error;
      // redirect_error reports end of stream in error instead of throwing, so the last read's
      // bytes are still recorded and the parse loop runs once more with closed set.
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
      closed = error || n == 0;
      {
        const std::lock_guard lock(mutex);
        raw[id].append(chunk.data(), n);
      }
      pending.append(chunk.data(), n);
      for (;;) {
        const raw_http::Parsed parsed =
            raw_http::ParseMessage(pending, raw_http::Kind::Request, closed);
        if (parsed.framing == raw_http::Framing::NeedMore) break;
        // ParseMessage returns Truncated only when closed is set, so the rest can never arrive.
        // The partial request stays in raw but is never added to requests.
        if (parsed.framing == raw_http::Framing::Truncated) co_return;  // never complete
        if (parsed.framing == raw_http::Framing::Malformed) {
          // Unframeable bytes: recorded as such (they show in the summary), then the end.
          Record({.line = "UNFRAMEABLE " + pending.substr(0, 40), .connection = id});
          co_return;
        }
        const raw_http::Message& message = parsed.message;
        // Removes exactly this request's bytes; pipelined requests behind it stay in pending for
        // the next pass.
        pending.erase(0, message.wire_size);
        const UpstreamAnswer answer =
            Record({.line = message.start_line,
                    .host = raw_http::FieldValue(message.head, "Host").value_or(""),
                    .head = message.head,
                    .body = message.body,
                    .trailers = message.trailers,
                    .connection = id});
        // Each write is awaited before the next request is parsed, so answers go out in request
        // order.
        co_await asio::async_write(socket, asio::buffer(answer.bytes), asio::use_awaitable);
        if (answer.close) {
          // Only the send side is shut, so the drain loop below can still record bytes the proxy
          // sends afterwards.
          socket.shutdown(tcp::socket::shutdown_send, error);
          closed = true;
        }
        // An empty pending buffer needs another read before anything more can be parsed.
        if (closed || pending.empty()) break;
      }
    }
    // Drains what is still sent after a scripted close, so that it is recorded too.
    for (;;) {
      std::array<char, 16 * 1024> chunk{};
      // This read has no redirect_error, so end of stream or a reset throws and ends the coroutine
      // through the catch below.
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      const std::lock_guard lock(mutex);
      raw[id].append(chunk.data(), n);
    }
  } catch (const boost::system::system_error&) {
    // The proxy closed or reset the connection.
  }
}

RawUpstream::RawUpstream() : state_(std::make_unique<State>()) {
  // The accept loop is spawned before the thread starts, so io.run() has work and does not return
  // at once.
  asio::co_spawn(state_->io, state_->AcceptAsync(), asio::detached);
  state_->thread = std::thread([&io = state_->io] { io.run(); });
}

RawUpstream::~RawUpstream() {
  // stop() makes run() return in the thread; join waits for it before State and its sockets are
  // destroyed.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t RawUpstream::Port() const noexcept {
  return state_->acceptor.local_endpoint().port();
}

std::string RawUpstream::Address() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

void RawUpstream::SetScript(UpstreamScript script) {
  const std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

void RawUpstream::Clear() {
  const std::lock_guard lock(state_->mutex);
  // Only recorded data is dropped. Open connections keep being served, and their next read creates
  // a fresh raw entry.
  state_->requests.clear();
  state_->raw.clear();
}

std::vector<UpstreamRequest> RawUpstream::Requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Formats from the copy Requests() returns, so no lock is held while building the lines.
std::vector<std::string> RawUpstream::Summary() const {
  std::vector<std::string> lines;
  for (const UpstreamRequest& request : Requests())
    lines.push_back(request.line + " host=" + request.host);
  return lines;
}

std::string RawUpstream::Raw() const {
  const std::lock_guard lock(state_->mutex);
  std::string all;
  for (const auto& [id, bytes] : state_->raw)
    all += bytes;
  return all;
}

}  // namespace tallwick::testing
