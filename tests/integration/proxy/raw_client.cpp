/*
 * Blocking Boost.Asio clients for 127.0.0.1. KeepAliveClient keeps unread bytes in a buffer
 * between Get calls and marks itself closed on the first failure. UpgradedClient sends a WebSocket
 * upgrade and keeps any bytes read past the answer's head for the first Exchange. RawConnection
 * hides a plain socket and an optional TLS stream behind Impl. Its Send writes chosen pieces, and
 * its Read uses asynchronous reads bounded by run_for, so waits stop after the quiet time or the
 * limit. RawExchange does one request and reads the head plus its Content-Length body.
 */
#include "raw_client.h"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <thread>

namespace tallwick::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint Loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

}  // namespace

KeepAliveClient::KeepAliveClient(std::uint16_t port) {
  socket_.connect(Loopback(port));
  socket_.set_option(tcp::no_delay(true));
}

int KeepAliveClient::Get(const std::string& host, const std::string& path) {
  // Once closed, every call returns 0 without touching the socket.
  if (!open_) return 0;
  boost::system::error_code error;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // A write failure is left in `error`, so read_until's loop never runs and it reports the
  // failure.
  asio::write(socket_, asio::buffer(request), error);
  // Reads until `done` holds; false (and the client closed) when the connection failed first.
  const auto read_until = [&](const auto& done) {
    while (!error && !done()) {
      std::array<char, 4096> chunk{};
      const std::size_t n = socket_.read_some(asio::buffer(chunk), error);
      buffer_.append(chunk.data(), n);
    }
    if (error) open_ = false;
    return !error;
  };
  if (!read_until([&] { return buffer_.find("\r\n\r\n") != std::string::npos; })) return 0;
  const std::string head = buffer_.substr(0, buffer_.find("\r\n\r\n") + 4);
  std::size_t length = 0;
  // Both spellings are checked, and a later match wins. Without either, the length stays 0 and
  // only the head is consumed.
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    const std::size_t at = head.find(name);
    if (at != std::string::npos) length = std::stoul(head.substr(at + std::strlen(name)));
  }
  if (!read_until([&] { return buffer_.size() >= head.size() + length; })) return 0;
  // Only this response is erased, so bytes of a following one stay in buffer_.
  buffer_.erase(0, head.size() + length);
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return 0;
  // The status is characters 9–11 of the head, e.g. "HTTP/1.1 200 OK" gives 200.
  return std::stoi(head.substr(9, 3));
}

UpgradedClient::UpgradedClient(std::uint16_t port, const std::string& host,
                               const std::string& path) {
  socket_.connect(Loopback(port));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  asio::write(socket_, asio::buffer(request));
  asio::streambuf buffer;
  // read_until may read past the blank line; n ends just after it, and the rest becomes leftover_.
  const std::size_t n = asio::read_until(socket_, buffer, "\r\n\r\n");
  const std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  head_ = all.substr(0, n);
  leftover_ = all.substr(n);
}

std::string UpgradedClient::Exchange(const std::string& text) {
  asio::write(socket_, asio::buffer(text));
  // Bytes already read after the head count toward the reply first.
  std::string received = std::move(leftover_);
  leftover_.clear();
  // Stops once at least as many bytes as were written have arrived; it may return more.
  while (received.size() < text.size()) {
    std::array<char, 4096> chunk{};
    const std::size_t n = socket_.read_some(asio::buffer(chunk));
    received.append(chunk.data(), n);
  }
  return received;
}

struct RawConnection::Impl {
  asio::io_context io;
  asio::ssl::context tls_context{asio::ssl::context::tls_client};
  tcp::socket socket{io};
  std::optional<asio::ssl::stream<tcp::socket&>> tls;

  // Runs `operation(stream)` on the plain or the TLS stream.
  template <typename Operation>
  decltype(auto) OnStream(Operation&& operation) {
    // Both branches must yield the same type; the operations used here return nothing.
    if (tls) return operation(*tls);
    return operation(socket);
  }
};

RawConnection::RawConnection(std::uint16_t port, std::optional<std::string> tls_server_name)
    : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(Loopback(port));
  impl_->socket.set_option(tcp::no_delay(true));
  if (!tls_server_name) return;
  // Verification is off, so any certificate the server shows is accepted.
  impl_->tls_context.set_verify_mode(asio::ssl::verify_none);
  impl_->tls.emplace(impl_->socket, impl_->tls_context);
  // Sets the SNI name on the OpenSSL handle before the handshake sends it.
  SSL_ctrl(impl_->tls->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           tls_server_name->data());
  impl_->tls->handshake(asio::ssl::stream_base::client);
}

RawConnection::~RawConnection() = default;

bool RawConnection::Send(std::string_view bytes, const std::vector<std::size_t>& cuts,
                         std::chrono::milliseconds pause) {
  std::size_t at = 0;
  // The full size is appended as the last end, so the remainder is always written. Cuts that do
  // not advance or that lie beyond the size are skipped. E.g. 10 bytes with cuts {3,7} give pieces
  // 0–3, 3–7 and 7–10, with a pause before the second and the third.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (const std::size_t end : ends) {
    if (end <= at || end > bytes.size()) continue;
    if (at > 0) std::this_thread::sleep_for(pause);
    boost::system::error_code error;
    impl_->OnStream([&](auto& stream) {
      asio::write(stream, asio::buffer(bytes.data() + at, end - at), error);
    });
    if (error) return false;
    at = end;
  }
  return true;
}

RawConnection::Received RawConnection::Read(const std::function<bool(std::string_view)>& enough,
                                            std::chrono::milliseconds quiet,
                                            std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  Received received;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Until `enough` holds, a read may wait up to the deadline; after that, only `quiet`. So a
    // peer that stays silent for `quiet` ends the loop.
    const auto wait = enough(received.bytes) ? std::min<Clock::duration>(quiet, deadline - now)
                                             : Clock::duration(deadline - now);
    std::array<char, 16 * 1024> chunk{};
    bool done = false;
    boost::system::error_code error;
    std::size_t n = 0;
    impl_->OnStream([&](auto& stream) {
      // An asynchronous read, so run_for can bound the wait.
      stream.async_read_some(asio::buffer(chunk),
                             [&](const boost::system::error_code& e, std::size_t count) {
                               done = true;
                               error = e;
                               n = count;
                             });
    });
    impl_->io.restart();
    impl_->io.run_for(wait);
    // A read that is still pending is cancelled, then run to completion. Its handler fires with
    // operation_aborted while `chunk`, `done` and `error` are still in scope.
    if (!done) {
      impl_->socket.cancel();
      impl_->io.restart();
      impl_->io.run();
    }
    // Nothing more within the wait: the connection is still open.
    if (error == asio::error::operation_aborted) break;
    received.bytes.append(chunk.data(), n);
    // End of stream (n == 0) or any other error means the peer closed or reset the connection.
    if (error || n == 0) {
      received.closed = true;
      break;
    }
  }
  return received;
}

std::string RawExchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(Loopback(port));
  asio::write(socket, asio::buffer(request));
  asio::streambuf buffer;
  const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n");
  std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  std::size_t length = 0;
  // Only the exact "Content-Length: " spelling is looked for; without it the body length is 0.
  const std::size_t at = all.substr(0, head_size).find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(all.substr(at + 16));
  if (all.size() < head_size + length) {
    // Reads exactly the missing part of the body.
    asio::read(socket, buffer, asio::transfer_exactly(head_size + length - all.size()));
    all.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  }
  // Bytes past the head and the body are dropped.
  return all.substr(0, head_size + length);
}

}  // namespace tallwick::testing
