// The TLS transport's client mode against its server mode and against raw peers: the ALPN offer,
// the server name, the certificate check decided inside the handshake, the client certificate,
// and peers that answer the ClientHello with something else than TLS.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fixtures/test_ca.h"
#include "platform/crypto/openssl_util.h"
#include "platform/http/transport/tls/tls_transport.h"

namespace tallwick::platform::http::tls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::tallwick::testing::LeafOptions;
using ::tallwick::testing::TestCa;
using namespace std::chrono_literals;

// One root authority shared by every test, created on first use; a function-local static is
// initialised once even with concurrent callers.
const TestCa& Ca() {
  static const TestCa ca = TestCa::CreateRoot();
  return ca;
}

// A listening socket on 127.0.0.1 and a connected client socket for it.
struct SocketPair {
  explicit SocketPair(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client(io) {
    client.connect(acceptor.local_endpoint());
  }
  tcp::acceptor acceptor;
  tcp::socket client;
};

// failure is meaningful only when the handshake threw, alpn only when it succeeded.
struct ClientOutcome {
  bool ok = false;
  TlsHandshakeFailure failure = TlsHandshakeFailure::None;
  std::string alpn;
};

// Runs the client's handshake (and `also`, when given) on `io` for at most ten seconds.
ClientOutcome RunClient(asio::io_context& io, TlsTransport& client,
                        std::function<asio::awaitable<void>()> also = {}) {
  ClientOutcome outcome;
  // Tells a handshake that ended apart from one still pending when run_for ran out of time.
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await client.HandshakeAsync();
          outcome.ok = true;
          outcome.alpn = client.NegotiatedAlpn();
        } catch (const boost::system::system_error&) {
          // A failed handshake surfaces as system_error; HandshakeFailure then gives the category
          // the tests compare.
          outcome.failure = client.HandshakeFailure();
        }
        done = true;
      },
      asio::detached);
  // also runs on the same io_context, so on this one thread the two handshakes interleave, each
  // resuming when the other's records arrive.
  if (also) asio::co_spawn(io, also(), asio::detached);
  // run_for returns early once no work is left, so a completed exchange does not wait the full ten
  // seconds.
  io.run_for(10s);
  EXPECT_TRUE(done) << "the client's handshake did not end";
  return outcome;
}

struct ServerOutcome {
  bool ok = false;
  std::optional<std::string> sni;
  std::string alpn;
};

// Our client against our server: the server presents `certificate` and selects from `alpn`.
std::pair<ClientOutcome, ServerOutcome> Handshake(const TlsClientOptions& client_options,
                                                  const TlsConnectOptions& connect,
                                                  const crypto::Certificate& certificate,
                                                  AlpnProtocols alpn = {"http/1.1"}) {
  asio::io_context io;
  SocketPair sockets(io);
  // Every server name, including none, gets the same certificate and ALPN list.
  const TlsServerContext server_context(
      [&](std::optional<std::string_view>) {
        return TlsServerOptions{ServerCertificateContext::Create(certificate),
                                std::make_shared<const AlpnProtocols>(alpn)};
      },
      true, TicketKeys::Generate());
  // The SocketPair constructor already connected, so accept returns at once.
  TlsTransport server(sockets.acceptor.accept(), server_context);
  const TlsClientContext client_context(client_options);
  TlsTransport client(std::move(sockets.client), client_context, connect);
  ServerOutcome server_outcome;
  // The server's handshake runs as RunClient's extra coroutine; its failures are swallowed and
  // leave ok false, which the tests read as the server never completing.
  const ClientOutcome client_outcome = RunClient(io, client, [&]() -> asio::awaitable<void> {
    try {
      co_await server.HandshakeAsync();
      server_outcome.ok = true;
      server_outcome.sni = server.TakeServerName();
      server_outcome.alpn = server.NegotiatedAlpn();
    } catch (const boost::system::system_error&) {
    }
  });
  return {client_outcome, server_outcome};
}

// With every certificate accepted, only the ALPN lists and connect options vary between
// handshakes.
TlsClientOptions AcceptAny(AlpnProtocols alpn = {"http/1.1"}) {
  TlsClientOptions options;
  options.accept_any_server_certificate = true;
  options.alpn = std::move(alpn);
  return options;
}

TEST(TlsClientTransport, OffersItsProtocolsAndTheServerChooses) {
  const crypto::Certificate certificate = Ca().IssueServer({"a.test"});
  struct Case {
    AlpnProtocols offered;
    bool offer_h2;
    AlpnProtocols served;
    std::optional<std::string> chosen;  // nullopt: no common protocol, the handshake fails
  };
  // In the second case the client lists http/1.1 first yet h2 is chosen, because selection follows
  // the server's list; in the third, offer_h2 false drops h2 from the offer though it is listed.
  const Case cases[] = {
      {{"h2", "http/1.1"}, true, {"h2", "http/1.1"}, "h2"},
      {{"http/1.1", "h2"}, true, {"h2", "http/1.1"}, "h2"},  // the server's order decides
      {{"h2", "http/1.1"}, false, {"h2", "http/1.1"}, "http/1.1"},
      {{"h2", "http/1.1"}, true, {"http/1.1"}, "http/1.1"},
      {{"h2"}, true, {"http/1.1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace names the client's first protocol and whether h2 was allowed.
    SCOPED_TRACE(c.offered.front() + (c.offer_h2 ? " with h2" : " without h2"));
    const auto [client, server] =
        Handshake(AcceptAny(c.offered), TlsConnectOptions{"a.test", c.offer_h2, std::nullopt},
                  certificate, c.served);
    if (c.chosen) {
      ASSERT_TRUE(client.ok);
      EXPECT_EQ(client.alpn, *c.chosen);
      EXPECT_EQ(server.alpn, *c.chosen);
    } else {
      EXPECT_FALSE(client.ok);
      EXPECT_EQ(client.failure, TlsHandshakeFailure::NoApplicationProtocol);
    }
  }
}

TEST(TlsClientTransport, SendsTheHostAsServerNameButNotAnAddress) {
  LeafOptions leaf;
  leaf.dns_names = {"a.test"};
  leaf.ip_addresses = {"127.0.0.1"};
  const crypto::Certificate certificate = Ca().Issue(leaf);
  for (const auto& [host, sni] :
       {std::pair<std::string, std::optional<std::string>>{"a.test", "a.test"},
        {"127.0.0.1", std::nullopt}}) {
    const auto [client, server] =
        Handshake(AcceptAny(), TlsConnectOptions{host, true, std::nullopt}, certificate);
    ASSERT_TRUE(client.ok && server.ok) << host;
    EXPECT_EQ(server.sni, sni) << host;
  }
}

TEST(TlsClientTransport, TheCertificateCheckDecidesInsideTheHandshake) {
  LeafOptions by_address;
  by_address.ip_addresses = {"127.0.0.1"};
  const crypto::Certificate named = Ca().IssueServer({"a.test"});
  const crypto::Certificate addressed = Ca().Issue(by_address);
  enum class Check { Standard, HostVerdict, AlwaysYes, AlwaysNo, Throws, AcceptAny };
  struct Case {
    const char* what;
    const crypto::Certificate& certificate;
    std::string host;
    Check check;
    bool accepted;
    bool host_name_matches;  // what the check was shown, when it ran
  };
  // host_name_matches is what the callback saw, independent of the verdict: "mismatch the check
  // accepts" sees false yet is accepted.
  const Case cases[] = {
      {"matching name", named, "a.test", Check::HostVerdict, true, true},
      {"name mismatch", named, "b.test", Check::HostVerdict, false, false},
      {"address mismatch", named, "127.0.0.1", Check::HostVerdict, false, false},
      {"matching address", addressed, "127.0.0.1", Check::HostVerdict, true, true},
      {"mismatch the check accepts", named, "b.test", Check::AlwaysYes, true, false},
      {"match the check refuses", named, "a.test", Check::AlwaysNo, false, true},
      {"a check that throws", named, "a.test", Check::Throws, false, true},
      {"standard check, untrusted authority", named, "a.test", Check::Standard, false, true},
      {"accept any, name mismatch", named, "b.test", Check::AcceptAny, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    bool shown_match = false;
    // Starts true, so the expectation of false below proves the callback set it.
    bool shown_trusted = true;
    std::string shown_host;
    std::size_t shown_chain = 0;
    TlsClientOptions options;
    options.accept_any_server_certificate = c.check == Check::AcceptAny;
    // Standard and AcceptAny install no callback: Standard relies on the default trust store,
    // which lacks the test authority, and AcceptAny skips verification.
    if (c.check != Check::Standard && c.check != Check::AcceptAny) {
      // The handshake finishes within this iteration, so the locals captured by reference are
      // alive whenever the check runs.
      options.server_certificate_check = [&, check = c.check](const ServerCertificateInfo& info) {
        ++calls;
        shown_match = info.host_name_matches;
        shown_trusted = info.chain_trusted;
        shown_host = info.host;
        shown_chain = info.chain.size();
        // A throwing check ends as a rejection, as the Throws case expects.
        if (check == Check::Throws) throw std::runtime_error("check failed");
        return check == Check::AlwaysYes || (check == Check::HostVerdict && info.host_name_matches);
      };
    }
    const auto [client, server] =
        Handshake(options, TlsConnectOptions{c.host, true, std::nullopt}, c.certificate);
    EXPECT_EQ(client.ok, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(client.failure, TlsHandshakeFailure::CertificateRejected);
      // The refusal is an alert inside the handshake: the server never completes it.
      EXPECT_FALSE(server.ok);
    }
    // Exactly one call per handshake, for accepted and rejected certificates alike.
    if (options.server_certificate_check) {
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(shown_host, c.host);
      EXPECT_EQ(shown_match, c.host_name_matches);
      EXPECT_FALSE(shown_trusted);  // the test authority is not in the system store
      EXPECT_EQ(shown_chain, 1u);
    }
  }
}

// Serves one accepted connection on a thread of its own with `serve` (given the descriptor), then
// keeps it open until destroyed.
class RawPeer {
 public:
  // The port is read back with getsockname before the thread starts, so Port() is valid once the
  // constructor returns and a client may connect before accept runs.
  explicit RawPeer(std::function<void(int)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      // A write to a connection the client already closed fails instead of raising SIGPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      const int fd = ::accept(listener_, nullptr, nullptr);
      // accept fails when the destructor shuts the listener down with no client, and the thread
      // then ends without waiting.
      if (fd < 0) return;
      serve(fd);
      std::unique_lock lock(mutex_);
      // The connection stays open until destruction, so the client's handshake can end only on
      // what serve sent, never on a close.
      stopped_.wait(lock, [this] { return stop_; });
      ::close(fd);
    });
  }
  ~RawPeer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept that never got a connection
    // Joined before the listener is closed, since the thread may still be inside accept on it.
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t Port() const noexcept { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

// A blocking connect; the socket is connected before a transport takes it.
tcp::socket Connect(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

TEST(TlsClientTransport, APeerAnsweringWithSomethingElseThanTlsFailsTheHandshakeAtOnce) {
  // Each peer sends its bytes and then keeps the connection open: only the bytes can end the
  // handshake.
  const std::string cases[] = {
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
      std::string("\x15\x03\x03\x00\x02\x02\x28", 7),  // a fatal handshake_failure alert
      std::string("\x16\x03\x03\xff\xff", 5) + std::string(64, 'x'),  // a record far too long
      "SSH-2.0-OpenSSH_9.2\r\n",
  };
  // Each case gets a fresh peer and io_context; the failure must be Other, not a certificate or
  // protocol failure.
  for (const std::string& garbage : cases) {
    SCOPED_TRACE(garbage.substr(0, 8));
    RawPeer peer([&](int fd) {
      char hello[512];
      // The ClientHello is read but not parsed, so the bytes arrive as its reply; both results are
      // ignored.
      [[maybe_unused]] const ssize_t read = ::recv(fd, hello, sizeof(hello), 0);
      [[maybe_unused]] const ssize_t sent = ::send(fd, garbage.data(), garbage.size(), 0);
    });
    asio::io_context io;
    const TlsClientContext context(AcceptAny());
    TlsTransport client(Connect(io, peer.Port()), context,
                        TlsConnectOptions{"a.test", true, std::nullopt});
    const ClientOutcome outcome = RunClient(io, client);
    EXPECT_FALSE(outcome.ok);
    // RunClient's check of done shows the handshake ended on the bytes within its ten seconds
    // instead of hanging on the open connection.
    EXPECT_EQ(outcome.failure, TlsHandshakeFailure::Other);
  }
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, crypto::FreeFn<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, crypto::FreeFn<SSL_free>>;

TEST(TlsClientTransport, PresentsTheClientCertificateWhenTheServerAsksForOne) {
  const crypto::Certificate server_certificate = Ca().IssueServer({"a.test"});
  const crypto::Certificate client_certificate = Ca().IssueClient("upstream-client");
  for (const bool with_certificate : {true, false}) {
    SCOPED_TRACE(with_certificate ? "with a certificate" : "without one");
    std::string presented = "<none>";
    {
      RawPeer peer([&](int fd) {
        // A blocking OpenSSL server that requires a client certificate, whatever its issuer.
        SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(context.get(), server_certificate.NativeHandle());
        SSL_CTX_use_PrivateKey(context.get(), server_certificate.NativePrivateKey());
        // FAIL_IF_NO_PEER_CERT makes a missing client certificate fail the handshake, while the
        // callback returning 1 accepts any issuer.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX*) { return 1; });
        SslPtr ssl(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) return;
        if (X509* peer_certificate = SSL_get0_peer_certificate(ssl.get())) {
          // Written on the peer's thread; the test reads it only after the peer's destructor
          // joined that thread at the end of the inner block.
          presented = crypto::Certificate(crypto::ShareX509(peer_certificate)).Subject();
        }
      });
      asio::io_context io;
      const TlsClientContext context(AcceptAny());
      TlsTransport client(
          Connect(io, peer.Port()), context,
          TlsConnectOptions{"a.test", true,
                            with_certificate ? std::optional(client_certificate) : std::nullopt});
      // The client's outcome is not checked: only what the server received is judged.
      RunClient(io, client);
    }  // the peer's thread has ended
    if (with_certificate) {
      // The subject is searched for the CN rather than compared whole, so the other name parts and
      // their format do not matter.
      EXPECT_NE(presented.find("CN=upstream-client"), std::string::npos) << presented;
    } else {
      EXPECT_EQ(presented, "<none>");
    }
  }
}

}  // namespace
}  // namespace tallwick::platform::http::tls
