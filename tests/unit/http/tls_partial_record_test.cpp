// The TLS transport's server reads when a record arrives in pieces: between the pieces OpenSSL
// holds the start of the record, the socket is drained, and the reader must wait for the socket
// rather than be told at once that input is buffered (which had it spin without ever letting the
// reactor see the rest arrive).

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <thread>

#include "fixtures/test_ca.h"
#include "platform/http/transport/tls/ssl_handles.h"
#include "platform/http/transport/tls/tls_transport.h"

namespace tallwick::platform::http::tls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::tallwick::testing::TestCa;
using namespace std::chrono_literals;

// A blocking OpenSSL client: connects, then sends one record of `payload` in two writes, split
// after `first` bytes; the second goes once `send_rest` is ready.
void SendSplitRecord(tcp::endpoint server, const std::string& payload, std::size_t first,
                     std::shared_future<void> send_rest) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(server);
  socket.set_option(tcp::no_delay(true));
  const SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(context);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  const SslPtr ssl(SSL_new(context.get()));
  ASSERT_TRUE(ssl);
  SSL_set_fd(ssl.get(), socket.native_handle());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  // The record is written into memory, then onto the socket piece by piece.
  BIO* record = BIO_new(BIO_s_mem());
  ASSERT_NE(record, nullptr);
  SSL_set0_wbio(ssl.get(), record);  // the SSL owns it from here
  ASSERT_EQ(SSL_write(ssl.get(), payload.data(), static_cast<int>(payload.size())),
            static_cast<int>(payload.size()));
  char* bytes = nullptr;
  const std::size_t size = static_cast<std::size_t>(BIO_get_mem_data(record, &bytes));
  ASSERT_LT(first, size);
  asio::write(socket, asio::buffer(bytes, first));
  if (send_rest.wait_for(10s) != std::future_status::ready) return;
  asio::write(socket, asio::buffer(bytes + first, size - first));
  // Stays connected until the server is done with the record.
  char byte = 0;
  boost::system::error_code ignored;
  socket.read_some(asio::buffer(&byte, 1), ignored);
}

TEST(TlsPartialRecord, TheReaderWaitsForTheRestOfARecordThatArrivesInPieces) {
  static const TestCa ca = TestCa::CreateRoot();
  const crypto::Certificate certificate = ca.IssueServer({"a.test"});
  const TlsServerContext context(
      [&](std::optional<std::string_view>) {
        return TlsServerOptions{ServerCertificateContext::Create(certificate),
                                std::make_shared<const AlpnProtocols>(AlpnProtocols{"http/1.1"})};
      },
      false, TicketKeys::Generate());
  const std::string payload(3000, 'p');
  // Split inside the record's header, and inside its body: either way OpenSSL keeps the first
  // piece as unprocessed input.
  for (const std::size_t first : {std::size_t{3}, std::size_t{1500}}) {
    SCOPED_TRACE("first piece: " + std::to_string(first) + " bytes");
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::promise<void> rest_wanted;
    std::thread client(SendSplitRecord, acceptor.local_endpoint(), payload, first,
                       rest_wanted.get_future().share());
    TlsTransport server(acceptor.accept(), context);
    std::string received;
    // Waits that brought nothing: a reader told to go on while only the socket can help would
    // pile them up without end.
    int empty_waits = 0;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await server.HandshakeAsync();
          bool asked = false;
          std::array<char, 4096> buffer{};
          while (received.size() < payload.size() && empty_waits < 20) {
            if (const std::optional<std::size_t> read = server.TryReadSome(buffer)) {
              if (*read == 0) break;
              received.append(buffer.data(), *read);
              continue;
            }
            // The first piece is inside OpenSSL, the socket has nothing: the rest may come.
            if (!asked && server.HasBufferedInput()) {
              asked = true;
              rest_wanted.set_value();
            }
            co_await server.WaitReadableAsync();
            ++empty_waits;
          }
          done = true;
        },
        asio::detached);
    io.run_for(10s);
    server.Close();
    client.join();
    EXPECT_TRUE(done);
    EXPECT_LT(empty_waits, 20);
    EXPECT_EQ(received, payload);
  }
}

}  // namespace
}  // namespace tallwick::platform::http::tls
