// The client's TLS connections where the order of events matters: an answer already waiting when
// the request goes out (every write completes at once, so nothing in the exchange ever waits), and
// records that OpenSSL read ahead of a pooled connection's last answer.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/test_ca.h"
#include "platform/http/client/http_client.h"
#include "platform/http/transport/tls/tls_server_context.h"
#include "platform/http/transport/tls/tls_transport.h"
#include "upstream_fixture.h"

namespace tallwick::platform::http::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::tallwick::testing::TestCa;
using testing::RunIoUntilDone;

// A TLS 1.2 peer on the client's own thread, so the order of events is fixed: the server sends the
// last flight of a TLS 1.2 handshake, so its answer goes out in the same turn as its Finished and
// is in the client's socket before the client's handshake ends.
class InlinePeer {
 public:
  explicit InlinePeer(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        context_(
            [certificate = ca_.IssueServer({"localhost"})](std::optional<std::string_view>) {
              TlsServerOptions options{
                  ServerCertificateContext::Create(certificate),
                  std::make_shared<const AlpnProtocols>(AlpnProtocols{"http/1.1"})};
              options.max_version = TlsVersion::Tls12;
              return options;
            },
            false, tls::TicketKeys::Generate()) {}

  std::string Uri() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

  // Accepts one connection, sends each of `records` (one TLS record each) right after the
  // handshake, then reads until the client closes.
  void AnswerOnce(std::vector<std::string> records) {
    asio::co_spawn(acceptor_.get_executor(), ServeAsync(std::move(records)), asio::detached);
  }

 private:
  asio::awaitable<void> ServeAsync(std::vector<std::string> records) {
    try {
      tls::TlsTransport server(co_await acceptor_.async_accept(asio::use_awaitable), context_);
      co_await server.HandshakeAsync();
      for (const std::string& record : records)
        co_await server.WriteAsync(record);
      std::array<char, 4096> sink{};
      while (co_await server.ReadSomeAsync(sink) > 0) {
      }
    } catch (const std::exception&) {
      // The client reset the connection.
    }
  }

  TestCa ca_ = TestCa::CreateRoot();
  tcp::acceptor acceptor_;
  tls::TlsServerContext context_;
};

HttpClientHandlerSettings AcceptAny() {
  HttpClientHandlerSettings settings;
  settings.accept_any_server_certificate = true;
  return settings;
}

// Nothing in the exchange ever waits: the request body goes out in full at once and the answer is
// read at once, so the body sender's coroutine ends (and its last step is posted) while the
// exchange still runs, and the caller drops the response right after. The exchange, its sender
// and the connection must all end cleanly, connection after connection.
TEST(HttpClientTlsTiming, ABodySentWhileTheAnswerAlreadyWaitsEndsCleanly) {
  asio::io_context io;
  InlinePeer peer(io);
  HttpClient client(HttpClientHandler::Create(AcceptAny()));
  constexpr int kExchanges = 3;
  for (int i = 0; i < kExchanges; ++i)
    peer.AnswerOnce({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"});
  const int answered = RunIoUntilDone(io, [&]() -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < kExchanges; ++i) {
      HttpClientRequest request;
      request.method = "POST";
      request.uri = peer.Uri();
      request.body = std::make_unique<StringBodySource>("a small body");
      {
        HttpClientResponse response = co_await client.SendAsync(std::move(request));
        if (co_await response.ReadBodyToEndAsync() == "ok") ++ok;
      }
      // What the exchange left queued runs now, after the response (and the exchange) went.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return ok;
  }());
  EXPECT_EQ(answered, kExchanges);
}

// The server sent a second, unasked-for answer in a record of its own right behind the first:
// OpenSSL read both records ahead, so the socket holds nothing that would show it. A connection
// with records still unread is not reused; the next request gets a new connection and its own
// answer, never the stale one.
TEST(HttpClientTlsTiming, RecordsReadAheadOfTheAnswerKeepTheConnectionOutOfThePool) {
  asio::io_context io;
  InlinePeer peer(io);
  HttpClient client(HttpClientHandler::Create(AcceptAny()));
  peer.AnswerOnce({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"});
  peer.AnswerOnce({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh"});
  const std::vector<std::string> bodies =
      RunIoUntilDone(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 2; ++i) {
          HttpClientRequest request;
          request.uri = peer.Uri();
          HttpClientResponse response = co_await client.SendAsync(std::move(request));
          out.push_back(co_await response.ReadBodyToEndAsync());
        }
        co_return out;
      }());
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "fresh"}));
}

}  // namespace
}  // namespace tallwick::platform::http::client
