// TLS listeners against curl and openssl s_client: certificate per SNI, ALPN from the selected
// list, TLS versions from the selected options, handshake time-out, the branch to HTTP/2, and
// the time-outs after the handshake on both branches.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "fixtures/server_fixture.h"
#include "fixtures/test_ca.h"
#include "platform/core/errors.h"
#include "platform/http/transport/tls_options.h"
#include "test_application.h"
#include "test_clients.h"

namespace tallwick::platform::http::testing {
namespace {

using ::tallwick::testing::ServerFixture;
using ::tallwick::testing::ServerFixtureOptions;
using ::tallwick::testing::TestCa;

// Wraps the list in a shared pointer to const, so option sets copied into the selector's table and
// handed out per handshake all share one list.
std::shared_ptr<const AlpnProtocols> Alpn(AlpnProtocols protocols) {
  return std::make_shared<const AlpnProtocols>(std::move(protocols));
}

// Certificates for a few names, issued once for the whole suite.
struct Certificates {
  // Root authority for the whole suite; every certificate in by_name is issued by it, and ca_file
  // holds its certificate so curl and s_client can verify the chains.
  TestCa ca = TestCa::CreateRoot();
  ::tallwick::testing::TempDir files;
  // Uses ca and files, so it must stay declared after both: members are initialised in declaration
  // order, and moving it up would read them before they are constructed.
  std::string ca_file = files.Write("ca.pem", ca.AuthorityPem()).string();
  // Looked up with at(), which throws for any name outside the constructor's list; SNI keys such
  // as "h1.test" exist only in a selector table and borrow one of these certificates.
  std::map<std::string, std::shared_ptr<const ServerCertificateContext>> by_name;

  Certificates() {
    // These five are the only names at() can find; a test needing another server name maps it to
    // one of these certificates.
    for (const char* name : {"a.test", "b.test", "both.test", "strict.test", "default.test"}) {
      by_name[name] = ServerCertificateContext::Create(ca.IssueServer({name}));
    }
  }
};

// Function-local static: built on the first call, with that construction thread-safe by language
// rule, and shared by every test in the binary, so the root and the five certificates are made
// once.
Certificates& Certs() {
  static Certificates certificates;
  return certificates;
}

// Chooses by SNI from a table; anything else gets "default.test". Records the names asked for.
class TableSelector {
 public:
  // The server's threads read the table while the test changes it: every access locks.
  void Set(const std::string& name, TlsServerOptions options) {
    std::lock_guard lock(mutex_);
    table_[name] = std::move(options);
  }
  void SetFallback(TlsServerOptions options) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(options);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    table_.clear();
  }

  // The lambda captures this, so the selector must outlive any server calling it; TlsServerTest
  // declares selector_ before server_, and members are destroyed in reverse order, so the server
  // goes first.
  TlsOptionsSelector Function() {
    return [this](std::optional<std::string_view> sni) {
      std::lock_guard lock(mutex_);
      asked_.push_back(sni ? std::string(*sni) : "<none>");
      if (sni) {
        // Exact byte-for-byte match on the SNI string; a miss, like a missing SNI, falls through
        // to fallback_.
        if (const auto it = table_.find(std::string(*sni)); it != table_.end()) return it->second;
      }
      // Both branches return a copy made while the lock is held, so a concurrent SetFallback or
      // Set cannot change the options half-way through being read.
      return fallback_;
    };
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, TlsServerOptions> table_;
  // Used until SetFallback replaces it; its ALPN list holds only http/1.1, so a handshake whose
  // name is not in the table never negotiates h2.
  TlsServerOptions fallback_{Certs().by_name.at("default.test"), Alpn({"http/1.1"})};
  std::vector<std::string> asked_;
};

// The selector is read at each handshake, so Set, SetFallback and Clear also take effect after
// Start, which SelectorFailureFailsOnlyThatHandshake relies on.
class TlsServerTest : public ::testing::Test {
 protected:
  // One TLS listener whose options are picked per handshake by selector_; limits defaults to a
  // value-initialised ServerLimits.
  void Start(ServerLimits limits = {}) {
    server_ = std::make_unique<ServerFixture>(
        app_.Handler(),
        ServerFixtureOptions{
            .listeners = {{.tls = true}}, .limits = limits, .tls_selector = selector_.Function()});
  }
  // Needs Start (or another assignment of server_) first: server_ is null until then.
  std::string Port() const { return std::to_string(server_->Port()); }
  std::string Url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + Port() + path;
  }
  std::string Resolve(const std::string& host) const { return host + ":" + Port() + ":127.0.0.1"; }
  // Prepends the loopback -connect target; input goes to s_client's standard input, and each run
  // is bounded to 30s.
  ProcessResult SClient(std::vector<std::string> args, const std::string& input = {}) const {
    args.insert(args.begin(), {"-connect", "127.0.0.1:" + Port()});
    return RunSClient(args, 30s, input);
  }

  TestApplication app_;
  TableSelector selector_;
  std::unique_ptr<ServerFixture> server_;
};

TEST_F(TlsServerTest, EachServerNameGetsItsOwnCertificateAndConnectionDetails) {
  selector_.Set("a.test", {Certs().by_name.at("a.test"), Alpn({"http/1.1"})});
  selector_.Set("b.test", {Certs().by_name.at("b.test"), Alpn({"http/1.1"})});
  Start();
  for (const std::string host : {"a.test", "b.test"}) {
    SCOPED_TRACE(host);
    // curl checks the certificate against the name it asked for.
    const auto result =
        RunCurl({"--cacert", Certs().ca_file, "--resolve", Resolve(host), Url(host, "/info/x")});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // The body is expected to be key=value lines; matching the trailing newline keeps "sni=a.test"
    // from also matching a longer value that starts the same way.
    EXPECT_NE(result.body.find("sni=" + host + "\n"), std::string::npos) << result.body;
    EXPECT_NE(result.body.find("tls=true\n"), std::string::npos);
    EXPECT_NE(result.body.find("scheme=https\n"), std::string::npos);
    EXPECT_NE(result.body.find("tls_protocol=Tls13\n"), std::string::npos);
    EXPECT_NE(result.body.find("alpn=http/1.1\n"), std::string::npos);
  }
}

TEST_F(TlsServerTest, HandshakeWithoutServerNameGetsTheSelectorsChoiceForNone) {
  Start();
  // -noservername makes s_client send no SNI, so the selector gets nullopt and serves the
  // default.test fallback; verify code 0 shows that certificate chains to the suite's root.
  const auto result = SClient({"-noservername", "-CAfile", Certs().ca_file});
  EXPECT_NE(result.output.find("CN = default.test"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Verify return code: 0 (ok)"), std::string::npos);
  const auto asked = selector_.Asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), "<none>");
}

TEST_F(TlsServerTest, AlpnIsChosenFromTheSelectedListInServerOrder) {
  selector_.Set("both.test", {Certs().by_name.at("a.test"), Alpn({"h2", "http/1.1"})});
  selector_.Set("h1.test", {Certs().by_name.at("a.test"), Alpn({"http/1.1"})});
  selector_.Set("none.test", {Certs().by_name.at("a.test"), Alpn({})});
  Start();
  // Each row gives the SNI, the client's ALPN offer and the text s_client prints. The server's
  // order wins: both.test lists h2 first, so an offer of "http/1.1,h2" still gets h2. With no
  // overlap, as h1.test against "h2" or "spdy/3", the handshake is expected to fail with a
  // no-application-protocol alert, while no offer at all or an empty server list only means
  // nothing is negotiated.
  const struct {
    const char* host;
    const char* client_alpn;  // empty: the client offers none
    const char* expected;
  } cases[] = {
      {"both.test", "http/1.1,h2", "ALPN protocol: h2"},
      {"both.test", "http/1.1", "ALPN protocol: http/1.1"},
      {"h1.test", "h2,http/1.1", "ALPN protocol: http/1.1"},
      {"h1.test", "", "No ALPN negotiated"},
      {"none.test", "h2,http/1.1", "No ALPN negotiated"},
      {"h1.test", "h2", "no application protocol"},
      {"h1.test", "spdy/3", "no application protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " offering '" + c.client_alpn + "'");
    std::vector<std::string> args = {"-servername", c.host};
    // An empty string means no -alpn flag at all, which is not the same as offering a list.
    if (*c.client_alpn != '\0') {
      args.push_back("-alpn");
      args.push_back(c.client_alpn);
    }
    const auto result = SClient(args);
    EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
  }
}

TEST_F(TlsServerTest, EachConnectionTakesTheProtocolItsHandshakeChose) {
  selector_.Set("both.test", {Certs().by_name.at("both.test"), Alpn({"h2", "http/1.1"})});
  selector_.Set("a.test", {Certs().by_name.at("a.test"), Alpn({"http/1.1"})});
  Start();
  const struct {
    const char* host;
    const char* status_line;
    const char* version;
    const char* alpn;
  } cases[] = {
      {"both.test", "HTTP/2 200", "version=HTTP/2\n", "alpn=h2\n"},
      // curl asks for h2 and falls back to HTTP/1.1 where the selected list lacks it.
      {"a.test", "HTTP/1.1 200", "version=HTTP/1.1\n", "alpn=http/1.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // --http2 makes curl offer h2 and http/1.1 over TLS; the row's expected status line shows
    // which branch the connection took.
    const auto result = RunCurl({"--http2", "--cacert", Certs().ca_file, "--resolve",
                                 Resolve(c.host), Url(c.host, "/info/x")});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.headers.find(c.status_line), std::string::npos) << result.headers;
    EXPECT_NE(result.body.find(c.version), std::string::npos) << result.body;
    EXPECT_NE(result.body.find(c.alpn), std::string::npos) << result.body;
    // The details the handshake learnt reach the request on either branch.
    EXPECT_NE(result.body.find("sni=" + std::string(c.host) + "\n"), std::string::npos);
    EXPECT_NE(result.body.find("tls=true\n"), std::string::npos);
    EXPECT_NE(result.body.find("tls_protocol=Tls13\n"), std::string::npos);
    EXPECT_NE(result.body.find("remote=127.0.0.1\n"), std::string::npos);
    EXPECT_NE(result.body.find("route.rest=x\n"), std::string::npos);
  }
}

// A client that completes the handshake and then says nothing is closed once the request-headers
// time-out has passed, whichever protocol ALPN chose (HTTP/2: GOAWAY, then the close).
TEST_F(TlsServerTest, SilentClientAfterTheHandshakeIsClosedAtTheHeadersTimeOut) {
  selector_.Set("both.test", {Certs().by_name.at("both.test"), Alpn({"h2", "http/1.1"})});
  ServerLimits limits;
  // Short enough to keep the test quick, long enough that the lower bound below proves the server
  // waited for it.
  limits.request_headers_timeout = 300ms;
  Start(limits);
  for (const std::string alpn : {"http/1.1", "h2"}) {
    SCOPED_TRACE(alpn);
    const auto started = std::chrono::steady_clock::now();
    // -ign_eof: s_client keeps the connection open after its (empty) input, until the server
    // closes it.
    const auto result = SClient({"-servername", "both.test", "-alpn", alpn, "-ign_eof"});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_NE(result.output.find("ALPN protocol: " + alpn), std::string::npos) << result.output;
    // The 10s bound only catches a connection that was never closed, and stays well below
    // SClient's 30s limit on the run.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 10s);
  }
}

TEST_F(TlsServerTest, TlsVersionsFollowTheSelectedOptions) {
  // Minimum and maximum both Tls13, so a client limited to TLS 1.2 must be refused with a
  // protocol-version alert, while a TLS 1.3 client is accepted.
  selector_.Set("strict.test", {Certs().by_name.at("strict.test"), Alpn({"http/1.1"}),
                                TlsVersion::Tls13, TlsVersion::Tls13});
  selector_.Set("a.test", {Certs().by_name.at("a.test"), Alpn({"http/1.1"})});
  Start();
  const auto refused = SClient({"-servername", "strict.test", "-tls1_2"});
  EXPECT_NE(refused.output.find("alert protocol version"), std::string::npos) << refused.output;
  const auto accepted = SClient({"-servername", "strict.test", "-tls1_3"});
  EXPECT_NE(accepted.output.find("New, TLSv1.3"), std::string::npos) << accepted.output;
  // Elsewhere TLS 1.2 is fine, and the request sees it.
  const auto tls12 = RunCurl({"--cacert", Certs().ca_file, "--tlsv1.2", "--tls-max", "1.2",
                              "--resolve", Resolve("a.test"), Url("a.test", "/info/")});
  ASSERT_EQ(tls12.exit_code, 0) << tls12.output;
  EXPECT_NE(tls12.body.find("tls_protocol=Tls12\n"), std::string::npos) << tls12.body;
  // TLS 1.1 is never offered.
  const auto tls11 = SClient({"-servername", "a.test", "-tls1_1"});
  EXPECT_NE(tls11.output.find("alert protocol version"), std::string::npos) << tls11.output;
  EXPECT_EQ(tls11.output.find("New, TLSv1.1"), std::string::npos) << tls11.output;
}

TEST_F(TlsServerTest, SessionsResumeWhicheverThreadTakesTheConnection) {
  selector_.Set("a.test", {Certs().by_name.at("a.test"), Alpn({"http/1.1"})});
  // Built directly instead of through Start, to spread connections over four I/O threads.
  server_ = std::make_unique<ServerFixture>(
      app_.Handler(), ServerFixtureOptions{.listeners = {{.tls = true}},
                                           .io_threads = 4,  // new connections land on threads by
                                                             // the hash of their ports
                                           .tls_selector = selector_.Function()});
  ::tallwick::testing::TempDir files;
  const std::string session = (files.Path() / "session").string();
  const std::string request = "GET /hello HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
  // The request ends with Connection: close and -ign_eof keeps s_client connected until the server
  // closes, so the session is saved after a full exchange rather than straight after the
  // handshake.
  const auto first = SClient({"-servername", "a.test", "-sess_out", session, "-ign_eof"}, request);
  ASSERT_NE(first.output.find("New, TLSv1.3"), std::string::npos) << first.output;
  // Eight fresh connections land on threads chosen by their ports, so resumption must work
  // whichever thread accepts each one.
  for (int i = 0; i < 8; ++i) {
    const auto again = SClient({"-servername", "a.test", "-sess_in", session, "-ign_eof"}, request);
    EXPECT_NE(again.output.find("Reused, TLSv1.3"), std::string::npos) << again.output;
  }
}

TEST_F(TlsServerTest, SelectorFailureFailsOnlyThatHandshake) {
  Start();
  // After Start on purpose: the next handshake reads the changed fallback.
  selector_.SetFallback({});  // no certificate: the handshake cannot go on
  const auto failed = SClient({"-servername", "unknown.test"});
  EXPECT_NE(failed.output.find("alert"), std::string::npos) << failed.output;
  // No "CN = " in the output means the server never presented a certificate.
  EXPECT_EQ(failed.output.find("CN = "), std::string::npos) << failed.output;
  // The earlier failure must not affect later handshakes: a new name set on the same running
  // server must serve a full request.
  selector_.Set("a.test", {Certs().by_name.at("a.test"), Alpn({"http/1.1"})});
  const auto fine = RunCurl(
      {"--cacert", Certs().ca_file, "--resolve", Resolve("a.test"), Url("a.test", "/hello")});
  EXPECT_EQ(fine.exit_code, 0) << fine.output;
  EXPECT_EQ(fine.body, "hello");
}

TEST_F(TlsServerTest, StalledHandshakeIsCutOffAtItsTimeOut) {
  ServerLimits limits;
  limits.tls_handshake_timeout = 200ms;
  Start(limits);
  // Connects and sends nothing; the 200ms handshake time-out must close it well within the 5s
  // wait.
  RawClient silent(server_->Port());
  EXPECT_TRUE(silent.WaitClosed(5s));
  RawClient partial(server_->Port());
  // The explicit length of 11 keeps the bytes after the embedded zero byte, which a plain C-string
  // constructor would cut off; after them nothing more is sent, and the time-out must close this
  // connection too.
  ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  EXPECT_TRUE(partial.WaitClosed(5s));
}

TEST_F(TlsServerTest, CertificateContextOutlivesItsPublisherForHandshakesThatTookIt) {
  // The selector hands out a context that nobody else keeps: the handshake's reference alone
  // must keep it usable, and nothing of it may dangle afterwards.
  const auto issued = Certs().ca.IssueServer({"a.test"});
  Start();
  // Each call creates a new context that only the returned options refer to.
  std::function<TlsServerOptions(std::optional<std::string_view>)> fresh =
      [&](std::optional<std::string_view>) {
        return TlsServerOptions{ServerCertificateContext::Create(issued), Alpn({"http/1.1"})};
      };
  // With the table empty, every name gets the fallback.
  selector_.Clear();
  selector_.SetFallback(fresh(std::nullopt));
  for (int i = 0; i < 3; ++i) {
    selector_.SetFallback(fresh(std::nullopt));  // the previous context is released here
    // Two transfers in one curl run, joined by --next; both must succeed with the context
    // published just before them.
    const auto result = RunCurl({"--cacert", Certs().ca_file, "--resolve", Resolve("a.test"),
                                 Url("a.test", "/hello"), "--next", "--cacert", Certs().ca_file,
                                 "--resolve", Resolve("a.test"), Url("a.test", "/hello")});
    EXPECT_EQ(result.exit_code, 0) << result.output;
  }
}

// Create must throw CryptoError both for a certificate without a private key and for one paired
// with another certificate's key.
TEST(ServerCertificateContext, RefusesACertificateWithoutItsKey) {
  const auto certificate = Certs().ca.IssueServer({"x.test"});
  EXPECT_THROW(ServerCertificateContext::Create(certificate.WithoutPrivateKey()), CryptoError);
  const auto other = Certs().ca.IssueServer({"y.test"});
  EXPECT_THROW(ServerCertificateContext::Create(
                   certificate.WithoutPrivateKey().WithPrivateKey(*other.GetPrivateKey())),
               CryptoError);
}

}  // namespace
}  // namespace tallwick::platform::http::testing
