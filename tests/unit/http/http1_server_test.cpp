// HTTP/1.1 behaviour of the server against raw sockets and curl.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures/server_fixture.h"
#include "platform/core/errors.h"
#include "test_application.h"
#include "test_clients.h"

namespace tallwick::platform::http::testing {
namespace {

using ::tallwick::testing::ServerFixture;

// app_ is declared before server_, so it is constructed first and app_.Handler() is ready when
// server_ is initialised; swapping the two members would pass a handler from an unconstructed
// application.
class Http1ServerTest : public ::testing::Test {
 protected:
  // Tests derived from this fixture pass their own limits, and all others get the defaults.
  explicit Http1ServerTest(ServerLimits limits = {})
      : server_(app_.Handler(), {.limits = limits}) {}

  // Builds an IPv4 loopback URL for curl on the port the fixture's server bound.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }

  TestApplication app_;
  ServerFixture server_;
};

// Three exchanges on one socket prove keep-alive; since persistence is the default in HTTP/1.1,
// the response carries no Connection field.
TEST_F(Http1ServerTest, KeepAliveServesRequestsOnOneConnectionWithDateAndNoServerHeader) {
  RawClient client(server_.Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(MakeRequest("GET /hello HTTP/1.1", {"Host: a.test"})));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response) << "request " << i;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_TRUE(response->Header("Date")) << response->head;
    EXPECT_FALSE(response->Header("Server")) << response->head;
    EXPECT_FALSE(response->Header("Connection")) << response->head;
  }
}

TEST_F(Http1ServerTest, OneListenerTakesIpv4AndIpv6) {
  // Each literal is copied into a std::string so it can be concatenated into the expected body
  // text below.
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    RawClient client(server_.Port(), address);
    ASSERT_TRUE(client.Send(MakeRequest("GET /info/ HTTP/1.1", {"Host: a"})));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    // IPv4 peers of the dual-stack socket show as IPv4, not as mapped IPv6 addresses.
    EXPECT_NE(response->body.find("remote=" + address + "\n"), std::string::npos) << response->body;
  }
}

// A listening socket of another program that shares its port with any socket of the same user
// (SO_REUSEPORT), on an ephemeral port.
class SharingListener {
 public:
  // The address is zero-initialised, so bind gets port 0 and the kernel picks an ephemeral port;
  // getsockname then writes the chosen port back into the same address and length.
  SharingListener() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // ADD_FAILURE records the failure without throwing, so the destructor still closes the
      // socket.
      ADD_FAILURE() << "cannot set up the sharing listener";
    }
    // sin6_port is in network byte order, hence ntohs.
    port_ = ntohs(address.sin6_port);
  }
  ~SharingListener() {
    // Only a socket that was opened is closed.
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies are deleted so that exactly one object owns the socket and closes it exactly once.
  SharingListener(const SharingListener&) = delete;
  SharingListener& operator=(const SharingListener&) = delete;
  std::uint16_t Port() const noexcept { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

::tallwick::testing::ServerFixtureOptions ListeningOn(const std::string& address,
                                                      std::uint16_t port) {
  // A single plain-HTTP listener on the given address and port.
  return {.listeners = {{.port = port, .tls = false, .address = address}}};
}

// In every case the second bind must fail, even when the other socket set SO_REUSEPORT and would
// let a socket of the same user share its port.
TEST_F(Http1ServerTest, APortThatAnotherSocketHoldsCannotBeListenedOn) {
  const SharingListener foreign;
  const struct {
    const char* name;
    std::string address;
    std::uint16_t port;
  } cases[] = {
      {"a second server, same address", "::", server_.Port()},
      {"a second server, an address the first one covers", "127.0.0.1", server_.Port()},
      {"a program sharing its port", "::", foreign.Port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The fixture's constructor is expected to throw InvalidOperationError; reaching the next
      // line means the bind succeeded.
      ServerFixture second(app_.Handler(), ListeningOn(c.address, c.port));
      ADD_FAILURE() << "the second server started";
    } catch (const InvalidOperationError& e) {
      // The message names the address and port exactly as requested, for example "Cannot listen on
      // :: port P: Address already in use." for port P.
      EXPECT_STREQ(e.what(), ("Cannot listen on " + c.address + " port " + std::to_string(c.port) +
                              ": Address already in use.")
                                 .c_str());
    }
  }
  // The first server kept its port to itself and still answers.
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(MakeRequest("GET /hello HTTP/1.1", {"Host: a"})));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello");
}

TEST_F(Http1ServerTest, AStoppedServerLetsGoOfItsPort) {
  // The port is taken before Stop so the next server can ask for exactly that number.
  const std::uint16_t port = server_.Port();
  server_.Stop();
  // Binding the same port at once on "::" shows Stop released the listening socket rather than
  // leaving it bound.
  ServerFixture next(app_.Handler(), ListeningOn("::", port));
  RawClient client(port);
  ASSERT_TRUE(client.Send(MakeRequest("GET /hello HTTP/1.1", {"Host: a"})));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello");
}

TEST_F(Http1ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server_.Port());
  // All three requests go out in a single write, and /chunks streams its body, so the later
  // responses must wait behind it and still come back in request order.
  ASSERT_TRUE(
      client.Send(MakeRequest("GET /chunks HTTP/1.1", {"Host: a"}) +
                  MakeRequest("POST /echo HTTP/1.1", {"Host: a", "Content-Length: 4"}, "ping") +
                  MakeRequest("GET /sized HTTP/1.1", {"Host: a"})));
  const auto first = client.ReadResponse();
  const auto second = client.ReadResponse();
  const auto third = client.ReadResponse();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "chunk-0;chunk-1;chunk-2;");
  EXPECT_EQ(second->body, "ping");
  EXPECT_EQ(third->body, "sized-body!");
}

TEST_F(Http1ServerTest, ChunkedRequestBodyAndTrailersStreamBackChunked) {
  RawClient client(server_.Port());
  // The chunk extension ";ext=1" must be skipped; the chunks of 5, 1 and 5 bytes join to "hello
  // world", 11 bytes, and the X-Checksum trailer follows the last chunk.
  ASSERT_TRUE(
      client.Send(MakeRequest("POST /echo HTTP/1.1", {"Host: a", "Transfer-Encoding: chunked"},
                              "5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n"
                              "X-Checksum: 42\r\n\r\n")));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(response->Header("Content-Length"));
  EXPECT_EQ(response->body, "hello world");
  ASSERT_EQ(response->trailers.size(), 2u);
  // /echo reports the body length it read and the names of the request trailers it received as its
  // own response trailers.
  EXPECT_EQ(response->trailers[0], (std::pair<std::string, std::string>{"X-Body-Length", "11"}));
  EXPECT_EQ(response->trailers[1],
            (std::pair<std::string, std::string>{"X-Request-Trailers", "X-Checksum"}));
  // The connection is still good for another request.
  ASSERT_TRUE(client.Send(MakeRequest("GET /hello HTTP/1.1", {"Host: a"})));
  ASSERT_TRUE(client.ReadResponse());
}

TEST_F(Http1ServerTest, ExpectContinueIsAnsweredWhenTheHandlerFirstReadsTheBody) {
  RawClient client(server_.Port());
  // The body is withheld: the client sends it only after the interim 100 response arrives.
  ASSERT_TRUE(client.Send(MakeRequest("POST /echo HTTP/1.1",
                                      {"Host: a", "Content-Length: 5", "Expect: 100-continue"})));
  const auto interim = client.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // Sent only now; had the server waited for the body before sending 100, this exchange would
  // deadlock.
  ASSERT_TRUE(client.Send("12345"));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "12345");
}

// /hello never reads the body, and the client never sends it, so the server cannot tell where the
// next request would start and must close.
TEST_F(Http1ServerTest, ExpectContinueWithoutReadingTheBodyAnswersAndCloses) {
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(MakeRequest("GET /hello HTTP/1.1",
                                      {"Host: a", "Content-Length: 5", "Expect: 100-continue"})));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);  // no 100 first: the handler never asked for the body
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
}

// Unlike the Expect case, these 3 body bytes are already on the wire, so the server can discard
// them and parse the next pipelined request that follows.
TEST_F(Http1ServerTest, UnreadSmallBodyIsSkippedAndTheConnectionKept) {
  RawClient client(server_.Port());
  ASSERT_TRUE(
      client.Send(MakeRequest("GET /hello HTTP/1.1", {"Host: a", "Content-Length: 3"}, "abc") +
                  MakeRequest("GET /sized HTTP/1.1", {"Host: a"})));
  const auto first = client.ReadResponse();
  const auto second = client.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(second->body, "sized-body!");
}

TEST_F(Http1ServerTest, HeadGetsTheHeadersOfGetWithoutABody) {
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(MakeRequest("HEAD /sized HTTP/1.1", {"Host: a"})));
  // Passing true tells the reader to expect no body despite Content-Length 11, just as a client of
  // a HEAD request must.
  const auto head = client.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is that of the GET response to /sized, which is "sized-body!", 11 bytes.
  EXPECT_EQ(head->Header("Content-Length"), "11");
  // A body sent by mistake would be read as the start of the next response.
  ASSERT_TRUE(client.Send(MakeRequest("GET /hello HTTP/1.1", {"Host: a"})));
  const auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(Http1ServerTest, ResponsesWithoutBodyGetContentLengthZero) {
  RawClient client(server_.Port());
  // Both requests are pipelined in one write; /nowhere has no route, so it gets the 404.
  ASSERT_TRUE(client.Send(MakeRequest("GET /empty HTTP/1.1", {"Host: a"}) +
                          MakeRequest("GET /nowhere HTTP/1.1", {"Host: a"})));
  const auto empty = client.ReadResponse();
  const auto missing = client.ReadResponse();
  ASSERT_TRUE(empty && missing);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->Header("Content-Length"), "0");
  EXPECT_FALSE(empty->Header("Transfer-Encoding"));
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->Header("Content-Length"), "0");
}

TEST_F(Http1ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  {
    RawClient client(server_.Port());
    // HTTP/1.0 without a keep-alive request closes after one response; no Host field is needed for
    // 1.0.
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.0\r\n\r\n"));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "hello");
    EXPECT_TRUE(client.WaitClosed());
  }
  {
    RawClient client(server_.Port());
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    // For 1.0 the server says keep-alive explicitly, since that is not the default.
    EXPECT_EQ(response->Header("Connection"), "keep-alive");
    // Without a length the body can only end with the connection: no chunked coding for 1.0.
    ASSERT_TRUE(client.Send("GET /chunks HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto streamed = client.ReadResponse();
    ASSERT_TRUE(streamed);
    EXPECT_FALSE(streamed->Header("Transfer-Encoding"));
    // Because the close itself marks the end of the body, this connection cannot be kept.
    EXPECT_EQ(streamed->Header("Connection"), "close");
    EXPECT_EQ(streamed->body, "chunk-0;chunk-1;chunk-2;");
  }
}

TEST_F(Http1ServerTest, ConnectionCloseFromTheClientIsHonoured) {
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(MakeRequest("GET /hello HTTP/1.1", {"Host: a", "Connection: close"})));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
}

// Each case appends follow_up; the smuggled text begins with "0\r\n\r\n", which would end a
// chunked body, and a parser that accepted the head would then serve /smuggled.
TEST_F(Http1ServerTest, RefusedRequestsAreAnsweredOnceAndTheConnectionCloses) {
  // Behind every case the client pipelines another request and a body that looks like one: the
  // server answers the refusal alone and never serves what follows it.
  const std::string follow_up = MakeRequest("GET /hello HTTP/1.1", {"Host: a"});
  // The smuggled text is placed only behind heads that carry chunked, where a lenient parser would
  // read it as a body and a request.
  const std::string smuggled = "0\r\n\r\n" + MakeRequest("GET /smuggled HTTP/1.1", {"Host: a"});
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"no Host on HTTP/1.1", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"conflicting lengths",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       400},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"chunked and length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" +
           smuggled,
       400},
      {"unknown coding and length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"
       "hello",
       400},
      {"coding other than chunked last",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"chunked twice in one field",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + smuggled,
       400},
      {"chunked around another coding",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip, chunked\r\n\r\n" +
           smuggled,
       400},
      {"chunked in two fields",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           smuggled,
       400},
      {"chunked then another coding in two fields",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "gzip\r\n\r\n" +
           smuggled,
       400},
      {"coding without chunked",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"empty coding list", "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"empty list element",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , chunked\r\n\r\n" + smuggled, 400},
      {"trailing empty list element",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,\r\n\r\n" + smuggled, 400},
      {"coding that is not a token",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \"chunked\"\r\n\r\n" + smuggled, 400},
      {"chunked with a parameter",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n" + smuggled, 400},
      {"HTTP/1.0 with chunked",
       "POST /sink HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" +
           smuggled,
       400},
      {"unknown coding before chunked",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + smuggled,
       501},
      {"unknown coding in a field before chunked",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           smuggled,
       501},
      {"CONNECT in authority form", "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", 501},
      {"CONNECT in origin form", "CONNECT /info/ HTTP/1.1\r\nHost: a\r\n\r\n", 501},
      {"length not a number", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"not HTTP at all", "HELLO\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"bad version", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", 400},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"control character in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", 400},
      {"invalid percent-encoding", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"encoded NUL", "GET /a%00 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"fragment in path", "GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"fragment in absolute-form authority", "GET http://a#b/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"empty line that is a lone CR", "\rGET /hello HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad chunk size in body",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", 400},
      {"chunk without its CRLF",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhelloXX\r\n0\r\n\r\n",
       400},
  };
  // Each case gets a fresh connection, since every refusal closes its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.Port());
    ASSERT_TRUE(client.Send(c.request + follow_up));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->Header("Connection"), "close");
    // No further status line may arrive before the close, so neither follow_up nor the smuggled
    // request was answered.
    EXPECT_EQ(client.ReadUntilClosed().find("HTTP/1."), std::string::npos);
  }
  // Only the malformed chunked bodies reached a handler, which never saw them complete.
  for (const std::string& event : app_.Log().Events())
    EXPECT_EQ(event, "sink: aborted");
}

TEST_F(Http1ServerTest, EmptyLinesBeforeARequestLineAreIgnored) {
  const std::string hello = MakeRequest("GET /hello HTTP/1.1", {"Host: a"});
  // Bare LF is refused inside a request head, yet accepted in the empty lines before one.
  for (const std::string prefix : {"\r\n", "\n", "\r\n\r\n\n\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(prefix));
    RawClient client(server_.Port());
    // Before the first request, between pipelined ones, and sent on their own before the next.
    ASSERT_TRUE(client.Send(prefix + hello + prefix + hello));
    // The prefix goes out alone and the 20 ms pause lets the server read it before the request,
    // covering empty lines that arrive in a read of their own.
    ASSERT_TRUE(client.Send(prefix));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.Send(hello));
    // Three responses: the two pipelined requests and the one sent after the pause.
    for (int i = 0; i < 3; ++i) {
      const auto response = client.ReadResponse();
      ASSERT_TRUE(response) << "request " << i;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "hello");
      EXPECT_FALSE(response->Header("Connection"));
    }
  }
}

TEST_F(Http1ServerTest, HeadFieldsSurviveTheReadBufferMovingAndGrowing) {
  // The client writes the head in pieces with pauses, so the server parses the first fields
  // before the rest arrives and its read buffer moves and grows underneath them.
  std::string many_fields;
  // 400 fields of about 25 bytes each, roughly 10 KB, cut at 3000 and 6000 so the cuts fall in the
  // middle of fields.
  for (int i = 0; i < 400; ++i)
    many_fields += "X-Field-" + std::to_string(i) + ": value-" + std::to_string(i) + "\r\n";
  const std::string cookie = "Cookie: " + std::string(12 * 1024, 'c') + "\r\n";
  const struct {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"Host first, then a 12 KiB Cookie",
       {"GET /info/x HTTP/1.1\r\nHost: victim.test\r\nCookie: ", cookie.substr(8) + "\r\n"}},
      {"Host first, then many small fields",
       {"GET /info/x HTTP/1.1\r\nHost: victim.test\r\n", many_fields.substr(0, 3000),
        many_fields.substr(3000, 3000), many_fields.substr(6000) + "\r\n"}},
      {"Host between two large fields",
       {"GET /info/x HTTP/1.1\r\nX-Before: " + std::string(7000, 'b') + "\r\nHost: victim.test\r\n",
        cookie + "\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.Port());
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(client.Send(piece));
      // The 30 ms pause makes the server read and parse each piece before the next one arrives.
      std::this_thread::sleep_for(30ms);
    }
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200);
    // /info reports the authority taken from Host; a stale view into a moved buffer would show
    // other bytes.
    EXPECT_NE(response->body.find("\nauthority=victim.test\n"), std::string::npos)
        << response->body.substr(0, 200);
    std::string expected_fields;
    for (const std::string& piece : c.pieces)
      expected_fields += piece;
    // Every field reaches the handler as sent.
    std::size_t line = expected_fields.find("\r\n") + 2;
    // The loop stops when the next CRLF is found at the start of a line, which is the empty line
    // ending the head.
    for (std::size_t end; (end = expected_fields.find("\r\n", line)) != line; line = end + 2) {
      const std::string field = expected_fields.substr(line, end - line);
      const std::size_t colon = field.find(':');
      // /info prints each field as "header.Name=value"; colon + 2 skips the colon and the single
      // space after it.
      const std::string shown =
          "\nheader." + field.substr(0, colon) + "=" + field.substr(colon + 2) + "\n";
      ASSERT_NE(response->body.find(shown), std::string::npos) << field.substr(0, 60);
    }
    // And the connection carries the next request.
    ASSERT_TRUE(client.Send(MakeRequest("GET /info/y HTTP/1.1", {"Host: next.test"})));
    const auto next = client.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_NE(next->body.find("\nauthority=next.test\n"), std::string::npos);
  }
}

TEST_F(Http1ServerTest, NumberSignInTheQueryIsData) {
  RawClient client(server_.Port());
  // The first '#' lies after the '?', so it belongs to the query; the earlier refused cases put
  // one in the path.
  ASSERT_TRUE(client.Send(MakeRequest("GET /info/x?q=a#b&c=%23 HTTP/1.1", {"Host: a"})));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body.find("\npath=/info/x\n"), std::string::npos) << response->body;
  // The query is passed on still encoded, so %23 is not decoded.
  EXPECT_NE(response->body.find("\nquery=?q=a#b&c=%23\n"), std::string::npos) << response->body;
}

class SmallHeaderLimitTest : public Http1ServerTest {
 protected:
  static ServerLimits Limits() {
    ServerLimits limits;
    // A 2048-byte head limit that the tests can exceed with small strings.
    limits.max_request_header_bytes = 2048;
    return limits;
  }
  SmallHeaderLimitTest() : Http1ServerTest(Limits()) {}
};

TEST_F(SmallHeaderLimitTest, OversizedHeadersGet431AndTheConnectionCloses) {
  // 2100 bytes is just past the limit, while 64 KiB is far past it and is refused before it has
  // all been read.
  for (const std::size_t size : {2100u, 64u * 1024u}) {
    SCOPED_TRACE(size);
    RawClient client(server_.Port());
    // The send result is ignored because the server may close before all 64 KiB are written.
    client.Send("GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(size, 'b') + "\r\n\r\n");
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431);
    EXPECT_TRUE(client.WaitClosed());
  }
  // Just under the limit is fine.
  RawClient client(server_.Port());
  // 1900 bytes plus the request line and the Host field make a head of about 1940 bytes, under the
  // 2048-byte limit.
  client.Send("GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1900, 'b') + "\r\n\r\n");
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST_F(SmallHeaderLimitTest, TheLimitCountsTheWholeHeadWhateverPiecesItArrivesIn) {
  // A head in two pieces, each under the limit, behind a chunked request whose last read brought
  // the first piece along: it is parsed before the second arrives, yet together they pass it.
  {
    std::string fields;
    // Each field is 53 or 54 bytes, so the 25 fields total 1340; the head's first piece is 1370
    // bytes with the request line and Host, the second 1342, and together 2712, over 2048.
    for (int i = 0; i < 25; ++i)
      fields += "X-Field-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    RawClient client(server_.Port());
    ASSERT_TRUE(
        client.Send("POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::this_thread::sleep_for(30ms);
    // The end of the chunked body and the first half of the next head arrive in one read.
    ASSERT_TRUE(client.Send("5\r\nhello\r\n0\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n" + fields));
    std::this_thread::sleep_for(30ms);
    // Unchecked, since the server may already have closed after refusing the head.
    client.Send(fields + "\r\n");
    // The chunked request before it completes normally; only the oversized head that follows is
    // refused.
    const auto sink = client.ReadResponse();
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->status, 200);
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431);
    EXPECT_TRUE(client.WaitClosed());
  }
  // Empty lines before the request line count too: an endless stream of them is cut off.
  {
    RawClient client(server_.Port());
    // 50 writes of 100 line feeds, 5000 bytes, far past the 2048-byte limit; a failed send means
    // the server has already closed.
    for (int i = 0; i < 50; ++i) {
      if (!client.Send(std::string(100, '\n'))) break;
      std::this_thread::sleep_for(2ms);
    }
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(client.WaitClosed());
  }
}

TEST_F(Http1ServerTest, TargetIsSplitDecodedAndNormalised) {
  RawClient client(server_.Port());
  // The target is in absolute form, so its authority wins over the Host field; "x/.." is removed,
  // %20 is decoded to a space, while %2F stays encoded so it does not become a path separator.
  ASSERT_TRUE(client.Send(MakeRequest(
      "GET http://Example.COM:8080/info/x/../a%20b%2Fc?q=%20 HTTP/1.1", {"Host: ignored.test"})));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_NE(response->body.find("authority=Example.COM:8080\n"), std::string::npos)
      << response->body;
  EXPECT_NE(response->body.find("path=/info/a b%2Fc\n"), std::string::npos) << response->body;
  EXPECT_NE(response->body.find("query=?q=%20\n"), std::string::npos) << response->body;
  // route.rest is what remains of the path after /info/, decoded the same way as the path.
  EXPECT_NE(response->body.find("route.rest=a b%2Fc\n"), std::string::npos) << response->body;
  EXPECT_NE(response->body.find("scheme=http\n"), std::string::npos) << response->body;
}

// Before any response byte is written, an exception can still become a complete 500 with an empty
// body, so the connection stays usable.
TEST_F(Http1ServerTest, HandlerExceptionBeforeTheResponseGives500) {
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(MakeRequest("GET /throw HTTP/1.1", {"Host: a"})));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, "");
  // The connection survives a failed request.
  ASSERT_TRUE(client.Send(MakeRequest("GET /hello HTTP/1.1", {"Host: a"})));
  ASSERT_TRUE(client.ReadResponse());
}

// Once the status line and "partial" are sent, the status can no longer change, so the server
// closes without the final zero chunk and the client sees a truncated body.
TEST_F(Http1ServerTest, HandlerExceptionAfterTheResponseStartedAbortsTheConnection) {
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(MakeRequest("GET /throw-late HTTP/1.1", {"Host: a"})));
  const std::string received = client.ReadUntilClosed();
  EXPECT_NE(received.find("200 OK"), std::string::npos);
  EXPECT_NE(received.find("partial"), std::string::npos);
  EXPECT_EQ(received.find("\r\n0\r\n\r\n"), std::string::npos) << "the body must not look complete";
}

TEST_F(Http1ServerTest, AbortClosesTheConnectionWithoutAResponse) {
  RawClient client(server_.Port());
  ASSERT_TRUE(client.Send(MakeRequest("GET /abort HTTP/1.1", {"Host: a"})));
  // /abort ends the connection before any response byte is written.
  EXPECT_EQ(client.ReadUntilClosed(), "");
}

TEST_F(Http1ServerTest, RequestAbortedFiresWhenTheClientGoesAway) {
  {
    // The client closes at the end of this block, while the handler is still waiting.
    RawClient client(server_.Port());
    ASSERT_TRUE(client.Send(MakeRequest("GET /wait-aborted HTTP/1.1", {"Host: a"})));
    ASSERT_TRUE(app_.Log().WaitFor("wait-aborted: waiting", 5s));
  }
  EXPECT_TRUE(app_.Log().WaitFor("wait-aborted: fired", 5s));
}

TEST_F(Http1ServerTest, CurlReusesTheConnectionAcrossRequests) {
  // Two URLs in one curl run; -v writes connection details and the second body to the output,
  // while result.body holds the first body.
  const auto result = RunCurl({"-v", Url("/hello"), Url("/sized")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.body, "hello");
  EXPECT_NE(result.output.find("sized-body!"), std::string::npos);  // the second URL's body
  EXPECT_NE(result.output.find("Re-using existing connection"), std::string::npos) << result.output;
}

TEST_F(Http1ServerTest, CurlUploadsAChunkedBodyWithExpectContinue) {
  ::tallwick::testing::TempDir files;
  std::string payload;
  // Numbered lines until at least 3 MiB, so a reordered or dropped chunk changes the content.
  for (int i = 0; payload.size() < 3 * 1024 * 1024; ++i)
    payload += "line " + std::to_string(i) + "\n";
  const auto file = files.Write("payload", payload);
  const auto result =
      RunCurl({"-v", "-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue",
               "--data-binary", "@" + file.string(), Url("/echo")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.headers.find("HTTP/1.1 100 Continue"), std::string::npos) << result.headers;
  EXPECT_EQ(result.body.size(), payload.size());
  // A plain comparison keeps a 3 MiB mismatch out of the test log.
  EXPECT_TRUE(result.body == payload);
}

}  // namespace
}  // namespace tallwick::platform::http::testing
