/*
 * Runs a minimal HTTP/1.1 responder on a loopback port that the kernel picks. Impl's constructor
 * spawns an accept coroutine on a single-threaded io_context, then starts a jthread that runs the
 * context. Each accepted socket gets its own Serve coroutine. Serve loops: it reads a header
 * block, skips the Content-Length body, bumps the shared atomic request count and writes a fixed
 * empty 200 reply. Port and Requests read the acceptor and the counter from any thread, and
 * destruction stops the context and joins the thread.
 */
#include "otlp_sink.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <istream>
#include <string>
#include <thread>

namespace tallwick::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\n\r\n";

std::size_t ContentLength(const std::string& head) {
  std::string lower(head);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The head is lowercased so the header name matches in any case, and the search includes the
  // leading "\r\n" so only a header at the start of a line counts. A head without the header
  // yields 0, which is treated as a request with no body.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of "\r\ncontent-length:", so stoul parses from just past the colon, skipping
  // spaces: "Content-Length: 42\r\n" gives 42. A non-numeric value makes stoul throw, which ends
  // the connection in Serve's catch.
  return std::stoul(lower.substr(at + 17));
}

asio::awaitable<void> Serve(tcp::socket socket, std::atomic<std::uint64_t>& requests) {
  asio::streambuf buffer;
  try {
    for (;;) {
      const std::size_t head_size =
          co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(buffer.data()),
                       asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_size));
      buffer.consume(head_size);
      const std::size_t body = ContentLength(head);
      // async_read_until may read past the head, and those extra bytes already belong to the body.
      // So only the remainder is read: a body of 100 with 30 bytes buffered reads 70 more.
      if (buffer.size() < body) {
        co_await asio::async_read(socket, buffer, asio::transfer_exactly(body - buffer.size()),
                                  asio::use_awaitable);
      }
      buffer.consume(body);
      requests.fetch_add(1, std::memory_order_relaxed);
      co_await asio::async_write(socket, asio::buffer(kAnswer.data(), kAnswer.size()),
                                 asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // the exporter closed the connection
  }
}

}  // namespace

struct OtlpSink::Impl {
  asio::io_context context{1};
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<std::uint64_t> requests{0};
  std::jthread thread;

  Impl() {
    asio::co_spawn(context, Accept(), asio::detached);
    thread = std::jthread([this] { context.run(); });
  }
  ~Impl() {
    // Stopping the context makes run return, so the join completes even while Accept and Serve
    // coroutines are still waiting.
    context.stop();
    thread.join();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(context, Serve(std::move(socket), requests), asio::detached);
    }
  }
};

OtlpSink::OtlpSink() : impl_(std::make_unique<Impl>()) {}
OtlpSink::~OtlpSink() = default;

std::uint16_t OtlpSink::Port() const noexcept {
  return impl_->acceptor.local_endpoint().port();
}

std::uint64_t OtlpSink::Requests() const noexcept {
  return impl_->requests.load(std::memory_order_relaxed);
}

}  // namespace tallwick::bench
