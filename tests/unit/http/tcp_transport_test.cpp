#include "platform/http/transport/tcp_transport.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace tallwick::platform::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A TcpTransport over the server end of a loopback connection; the test writes the client end
// with blocking calls.
class TcpTransportTest : public testing::Test {
 protected:
  TcpTransportTest() : client_(context_) {
    tcp::acceptor acceptor(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_.connect(acceptor.local_endpoint());
    transport_.emplace(acceptor.accept());
  }

  void Send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

  // Bytes written by the client are in the server's receive queue once the kernel delivered
  // them over loopback, which a short pause makes sure of.
  static void LetArrive() { std::this_thread::sleep_for(50ms); }

  // Runs `operation` on the context; fails the test when it does not complete in time.
  template <typename T>
  T Run(asio::awaitable<T> operation) {
    auto result = asio::co_spawn(context_, std::move(operation), asio::use_future);
    context_.restart();
    context_.run_for(5s);
    EXPECT_EQ(result.wait_for(0s), std::future_status::ready) << "the operation did not complete";
    if (result.wait_for(0s) != std::future_status::ready) throw std::runtime_error("hung");
    return result.get();
  }

  std::string Read(std::size_t size) {
    std::string out(size, '\0');
    const std::optional<std::size_t> read = transport_->TryReadSome(out);
    if (!read) return "<nothing>";
    out.resize(*read);
    return out;
  }

  asio::io_context context_;
  tcp::socket client_;
  std::optional<TcpTransport> transport_;
};

TEST_F(TcpTransportTest, AfterAShortReadWaitsForTheNextPieceWithoutReadingFirst) {
  Send("GET / HT");
  LetArrive();
  EXPECT_EQ(Read(64), "GET / HT");
  // The short read drained the socket: the next read does not ask the kernel, even though the
  // second piece is there by now; the wait completes with it.
  Send("TP/1.1\r\n");
  LetArrive();
  EXPECT_EQ(Read(64), "<nothing>");
  Run(transport_->WaitReadableAsync());
  EXPECT_EQ(Read(64), "TP/1.1\r\n");
}

TEST_F(TcpTransportTest, AShortReadMadeByTheWaitAlsoMarksTheSocketDrained) {
  // The reactor reads the first piece for the wait; nothing it learnt since says more came.
  EXPECT_EQ(Read(64), "<nothing>");
  Send("GET / HT");
  Run(transport_->WaitReadableAsync());
  EXPECT_EQ(Read(64), "GET / HT");
  Send("TP/1.1\r\n");
  LetArrive();
  EXPECT_EQ(Read(64), "<nothing>");
  // The report of the second piece wakes the next wait, which reads it.
  Run(transport_->WaitReadableAsync());
  EXPECT_EQ(Read(64), "TP/1.1\r\n");
}

TEST_F(TcpTransportTest, AReadThatFillsTheBufferLeavesTheSocketReadable) {
  Send("0123456789");
  LetArrive();
  EXPECT_EQ(Read(4), "0123");
  EXPECT_EQ(Read(4), "4567");
  EXPECT_EQ(Read(64), "89");
}

TEST_F(TcpTransportTest, AWaitLongerThanItsIdleInputHandsOutEverything) {
  const std::string body(3 * IdleInput::kSize + 17, 'x');
  EXPECT_EQ(Read(64), "<nothing>");
  Send(body);
  LetArrive();
  Run(transport_->WaitReadableAsync());
  std::string received;
  while (received.size() < body.size()) {
    const std::string part = Read(1000);
    ASSERT_NE(part, "<nothing>");
    received += part;
  }
  EXPECT_EQ(received, body);
}

TEST_F(TcpTransportTest, APeerThatClosesAfterAShortReadIsSeenAsTheEndOfTheStream) {
  Send("partial");
  LetArrive();
  EXPECT_EQ(Read(64), "partial");
  client_.close();
  Run(transport_->WaitReadableAsync());
  EXPECT_EQ(Read(64), "");
}

TEST_F(TcpTransportTest, ThePeersEndArrivingWithItsLastBytesIsNotLostBehindAShortRead) {
  // The end of the stream comes in the same readiness report as the last bytes, and the read
  // that takes them is short: no later report announces the end, yet the next read sees it.
  Send("first");
  LetArrive();
  EXPECT_EQ(Read(64), "first");
  Send("last");
  client_.shutdown(tcp::socket::shutdown_send);
  LetArrive();
  Run(transport_->WaitReadableAsync());
  EXPECT_EQ(Read(64), "last");
  EXPECT_EQ(Read(64), "");
}

TEST_F(TcpTransportTest, APeerThatSendsAndClosesBeforeTheFirstReadIsSeenClosing) {
  Send("all at once");
  client_.close();
  LetArrive();
  EXPECT_EQ(Read(64), "all at once");
  if (Read(64) == "<nothing>") Run(transport_->WaitReadableAsync());
  EXPECT_EQ(Read(64), "");
}

TEST_F(TcpTransportTest, APeerThatResetsAfterAShortReadFailsTheNextRead) {
  Send("partial");
  LetArrive();
  EXPECT_EQ(Read(64), "partial");
  client_.set_option(asio::socket_base::linger(true, 0));
  client_.close();
  Run(transport_->WaitReadableAsync());
  // The reset itself, or the end of the stream once the reset was reported: not "nothing yet".
  char byte = 0;
  try {
    EXPECT_EQ(transport_->TryReadSome({&byte, 1}), std::optional<std::size_t>(0));
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::connection_reset);
  }
}

class RecordingListener final : public PeerCloseListener {
 public:
  void OnPeerClosed() noexcept override { closed = true; }
  bool closed = false;
};

TEST_F(TcpTransportTest, APeerWatchedAfterAShortReadIsSeenClosingAndReadsThenSeeTheEnd) {
  Send("GET / HTTP/1.1\r\n\r\n");
  LetArrive();
  EXPECT_EQ(Read(64), "GET / HTTP/1.1\r\n\r\n");
  RecordingListener listener;
  transport_->WatchPeerClose(listener);
  client_.close();
  context_.restart();
  context_.run_for(2s);
  EXPECT_TRUE(listener.closed);
  EXPECT_EQ(Read(64), "");
}

TEST_F(TcpTransportTest, AWriteThatWouldBlockWaitsUntilThePeerReads) {
  transport_->Socket().set_option(asio::socket_base::send_buffer_size(4096));
  client_.set_option(asio::socket_base::receive_buffer_size(4096));
  const std::string chunk(64 * 1024, 'w');
  const std::array<std::span<const char>, 1> parts{std::span<const char>(chunk)};
  std::size_t written = 0;
  for (;;) {
    const std::size_t n = transport_->TryWriteSome(parts);
    if (n == 0) break;
    written += n;
  }
  ASSERT_GT(written, 0u);
  // The peer reads everything written so far, in its own thread, while the wait runs.
  std::thread reader([&, expected = written] {
    std::string sink(expected, '\0');
    asio::read(client_, asio::buffer(sink));
  });
  Run(transport_->WaitWritableAsync());
  reader.join();
  EXPECT_GT(transport_->TryWriteSome(parts), 0u);
}

}  // namespace
}  // namespace tallwick::platform::http
