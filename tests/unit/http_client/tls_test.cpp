// TLS to upstreams: the server-certificate check (custom, standard, accept-any) against our own
// HTTPS server, and a client certificate presented to nginx that requires one.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/child_process.h"
#include "fixtures/test_ca.h"
#include "platform/http/client/http_client.h"
#include "upstream_fixture.h"

namespace tallwick::platform::http::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::tallwick::testing::TestCa;
using testing::RunIo;
using testing::Upstream;

// On success it holds the status and body of the last response. On HttpRequestError it holds the
// error kind, and status stays 0 if no response arrived.
struct Outcome {
  int status = 0;
  std::optional<HttpRequestErrorKind> error;
  std::string body;
};

// Sends `count` GETs to `uri` one after the other.
Outcome Fetch(const HttpClientHandlerSettings& settings, const std::string& uri, int count = 1) {
  // Each Fetch builds a fresh client, so connections are never shared across calls. Within one
  // call the `count` requests share the client and may reuse one connection.
  HttpClient client(HttpClientHandler::Create(settings));
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<Outcome> {
    Outcome outcome;
    // The try surrounds the whole loop, so the first error ends it and keeps whatever earlier
    // requests stored.
    try {
      for (int i = 0; i < count; ++i) {
        HttpClientRequest request;
        request.uri = uri;
        HttpClientResponse response = co_await client.SendAsync(std::move(request));
        outcome.status = response.StatusCode();
        outcome.body = co_await response.ReadBodyToEndAsync();
      }
    } catch (const HttpRequestError& e) {
      outcome.error = e.Kind();
    }
    co_return outcome;
  };
  return RunIo(io, exchange());
}

// Fields hold what the last check call saw. chain_trusted starts true so that a false value proves
// the check wrote it.
struct SeenCheck {
  int calls = 0;
  std::string host;
  std::string leaf_subject;
  std::vector<std::string> chain_subjects;
  bool host_name_matches = false;
  bool chain_trusted = true;
};

class HttpClientTls : public ::testing::Test {
 protected:
  // Servers are issued by the intermediate, which is issued by the root; the root is in no trust
  // store the client uses.
  HttpClientTls()
      : root_(TestCa::CreateRoot()),
        intermediate_(root_.CreateIntermediate("Tallwick Test Issuing CA")) {}

  // An HTTPS upstream whose certificate names `dns_name`, sent with its issuing authority.
  std::unique_ptr<Upstream> Serve(const std::string& dns_name) {
    // The upstream sends its leaf plus the intermediate, never the root.
    return std::make_unique<Upstream>(intermediate_.IssueServer({dns_name}),
                                      std::vector<crypto::Certificate>{intermediate_.Authority()});
  }

  // With verdict_from_host the check's answer is the host-name match; otherwise it accepts every
  // certificate. `seen` is captured by reference and is written on each call.
  HttpClientHandlerSettings Recording(SeenCheck& seen, bool verdict_from_host) {
    HttpClientHandlerSettings settings;
    settings.server_certificate_check = [&seen,
                                         verdict_from_host](const ServerCertificateInfo& info) {
      ++seen.calls;
      seen.host = info.host;
      seen.leaf_subject = info.leaf.Subject();
      // Cleared first so that the subjects reflect only the most recent connection.
      seen.chain_subjects.clear();
      for (const auto& certificate : info.chain)
        seen.chain_subjects.push_back(certificate.Subject());
      seen.host_name_matches = info.host_name_matches;
      seen.chain_trusted = info.chain_trusted;
      return verdict_from_host ? info.host_name_matches : true;
    };
    return settings;
  }

  TestCa root_;
  TestCa intermediate_;
};

TEST_F(HttpClientTls, TheCustomCheckSeesLeafChainAndHostVerdictOncePerConnection) {
  auto upstream = Serve("localhost");
  SeenCheck seen;
  const Outcome outcome = Fetch(
      Recording(seen, true), "https://localhost:" + std::to_string(upstream->Port()) + "/hello", 3);
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.body, "hello");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(upstream->Application().ConnectionsSeen(), 1u);
  EXPECT_EQ(seen.host, "localhost");
  EXPECT_NE(seen.leaf_subject.find("localhost"), std::string::npos);
  // Two subjects: the leaf, then the intermediate the server sent.
  ASSERT_EQ(seen.chain_subjects.size(), 2u);
  EXPECT_EQ(seen.chain_subjects[0], seen.leaf_subject);
  EXPECT_EQ(seen.chain_subjects[1], intermediate_.Authority().Subject());
  EXPECT_TRUE(seen.host_name_matches);
  // The request succeeded even though the chain is untrusted, so the custom verdict alone decides
  // acceptance.
  EXPECT_FALSE(seen.chain_trusted);  // the test CA is not in the system store
}

TEST_F(HttpClientTls, AWrongHostGivesAFalseVerdictAndTheRefusalIsACertificateError) {
  // The certificate names other.example while the URI host is localhost, so host_name_matches is
  // false and the check returns false.
  auto upstream = Serve("other.example");
  SeenCheck seen;
  const Outcome outcome = Fetch(Recording(seen, true),
                                "https://localhost:" + std::to_string(upstream->Port()) + "/hello");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.host_name_matches);
  EXPECT_EQ(outcome.error, HttpRequestErrorKind::CertificateRejected);
  // The handshake was refused, so the server application never counted a connection.
  EXPECT_EQ(upstream->Application().ConnectionsSeen(), 0u);
}

TEST_F(HttpClientTls, WithoutACustomCheckAnUntrustedAuthorityIsRefusedUnlessAnyIsAccepted) {
  auto upstream = Serve("localhost");
  const std::string uri = "https://localhost:" + std::to_string(upstream->Port()) + "/hello";
  // With no custom check, standard verification against the system store rejects the test CA.
  // Accept-any then lets the same request reach a 200.
  EXPECT_EQ(Fetch(HttpClientHandlerSettings{}, uri).error,
            HttpRequestErrorKind::CertificateRejected);
  HttpClientHandlerSettings accept_any;
  accept_any.accept_any_server_certificate = true;
  const Outcome outcome = Fetch(accept_any, uri);
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.status, 200);
}

// nginx requiring a client certificate from our test CA and answering with its subject.
class Nginx {
 public:
  // Writes the CA, server certificate, key and config into a per-process temp directory, starts
  // nginx on a free port, then waits for it to listen.
  Nginx(const TestCa& ca, const crypto::Certificate& server) {
    dir_ =
        std::filesystem::temp_directory_path() / ("client-tls-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    Write("ca.pem", ca.AuthorityPem());
    Write("server.pem", server.ToPem());
    Write("server.key", server.GetPrivateKey()->ToPem());
    // The port is found before nginx starts and written into the config.
    port_ = FreePort();
    const std::string d = dir_.string();
    // With master_process off and daemon off, nginx stays the child process itself.
    // ssl_verify_client on requires a client certificate signed by ca.pem. Each request is
    // answered 200 with the client's subject DN as the body.
    Write("nginx.conf",
          "master_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
              "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + d +
              "/body;\n server {\n  listen 127.0.0.1:" + std::to_string(port_) +
              " ssl;\n  ssl_certificate " + d + "/server.pem;\n  ssl_certificate_key " + d +
              "/server.key;\n  ssl_client_certificate " + d +
              "/ca.pem;\n  ssl_verify_client on;\n  location / { return 200 "
              "\"$ssl_client_s_dn\"; }\n }\n}\n");
    ::tallwick::testing::ChildProcess::Options options;
    options.program = "/usr/sbin/nginx";
    options.args = {"-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"};
    process_ = std::make_unique<::tallwick::testing::ChildProcess>(std::move(options));
    // Polls up to 500 times at 10 ms, about 5 s in total, until the port accepts a connection.
    for (int i = 0; i < 500 && !Listening(); ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~Nginx() {
    // The process is stopped before its directory is removed. The error_code overload keeps
    // remove_all from throwing in the destructor.
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::uint16_t Port() const { return port_; }

 private:
  static std::uint16_t FreePort() {
    asio::io_context io;
    // Binding to port 0 lets the OS pick a port; the acceptor closes on return, freeing it for
    // nginx.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }
  bool Listening() const {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port_}, error);
    return !error;
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, before nginx reads
    // the file.
    std::ofstream(dir_ / name) << text;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<::tallwick::testing::ChildProcess> process_;
};

TEST_F(HttpClientTls, TheClientCertificateFromTheCallbackIsPresentedAtEachHandshake) {
  // The server certificate comes straight from the root; accept-any below means the client does
  // not judge it.
  Nginx nginx(root_, root_.IssueServer({"localhost"}));
  const std::string uri = "https://127.0.0.1:" + std::to_string(nginx.Port()) + "/";
  HttpClientHandlerSettings settings;
  settings.accept_any_server_certificate = true;
  int asked = 0;
  const crypto::Certificate client_certificate = root_.IssueClient("upstream-client");
  // Returns the same certificate on every call; `asked` counts calls, and one Fetch makes one
  // handshake.
  settings.client_certificate = [&]() -> std::optional<crypto::Certificate> {
    ++asked;
    return client_certificate;
  };
  const Outcome presented = Fetch(settings, uri);
  EXPECT_EQ(presented.status, 200);
  // The body is nginx's $ssl_client_s_dn, so it names the CN of the certificate the client
  // presented.
  EXPECT_NE(presented.body.find("CN=upstream-client"), std::string::npos) << presented.body;
  EXPECT_EQ(asked, 1);

  // An empty optional presents no certificate, and nginx answers 400 instead of failing the
  // handshake.
  settings.client_certificate = [] { return std::optional<crypto::Certificate>(); };
  const Outcome without = Fetch(settings, uri);
  EXPECT_EQ(without.status, 400);  // nginx: "No required SSL certificate was sent"
}

}  // namespace
}  // namespace tallwick::platform::http::client
