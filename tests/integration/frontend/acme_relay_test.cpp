// The ACME challenge relay in the front end, with real clients in front and the fake controller
// behind: answers, the token's way to the controller, the base URL's path, both listeners and any
// host, the controller away or refused, a client that leaves, and the controller's charset.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/fake_acme_endpoint.h"
#include "front_end_harness.h"

namespace tallwick::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPrefix = "/.well-known/acme-challenge/";

struct Answer {
  int status = 0;  // 0: no answer
  std::string content_type;
  std::string body;
};

// One request through the front end with curl: `target` goes out exactly as written.
Answer Fetch(FrontEndHarness& fe, const std::string& target, bool https = false,
             const std::string& host = "nosite.example", std::vector<std::string> extra = {}) {
  const std::string port = std::to_string(https ? fe.HttpsPort() : fe.HttpPort());
  std::vector<std::string> args{
      "-sS", "--max-time",       "10",   "--resolve", host + ":" + port + ":127.0.0.1",
      "-k",  "--request-target", target, "-w",        "\n%{http_code} %{content_type}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(std::string(https ? "https://" : "http://") + host + ":" + port + "/");
  const FrontEndHarness::Run run = FrontEndHarness::Command("/usr/bin/curl", args);
  Answer answer;
  const std::size_t last = run.output.rfind('\n');
  if (run.exit_code != 0 || last == std::string::npos) return answer;
  const std::string tail = run.output.substr(last + 1);
  answer.status = std::stoi(tail.substr(0, tail.find(' ')));
  answer.content_type = tail.substr(tail.find(' ') + 1);
  answer.body = run.output.substr(0, last);
  return answer;
}

class AcmeRelayTest : public ::testing::Test {
 protected:
  FrontEndHarness fe_;
  FakeAcmeEndpoint acme_{fe_.Controller()};
};

TEST_F(AcmeRelayTest, KnownTokenOnBothListenersForAnyHost) {
  acme_.SetKeyAuthorization("tok-1", "tok-1.Xk3fZq9_thumbprint");
  const auto check = [&](const std::string& situation) {
    const struct {
      bool https;
      const char* host;
      std::vector<std::string> extra;
    } cases[] = {
        {false, "nosite.example", {}},         {true, "nosite.example", {}},
        {true, "nosite.example", {"--http2"}}, {false, "shop.example", {}},
        {true, "shop.example", {"--http2"}},   {true, "127.0.0.1", {}},  // no SNI name at all
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(situation + (c.https ? " https " : " http ") + c.host +
                   (c.extra.empty() ? "" : " h2"));
      const Answer answer = Fetch(fe_, kPrefix + "tok-1", c.https, c.host, c.extra);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.content_type, "text/plain");
      EXPECT_EQ(answer.body, "tok-1.Xk3fZq9_thumbprint");
    }
  };
  check("no bootstrap applied");
  // A site that owns shop.example (its catch-all stands in for the proxy's routes): the relay
  // still answers for its host and for hosts it does not own.
  fe_.Apply({{.hosts = {"shop.example"}, .features = models::SiteFeatures::EnableHttp2}});
  check("a site applied");
  EXPECT_EQ(Fetch(fe_, "/other", false, "shop.example").body.rfind("host=shop.example", 0), 0u)
      << "other paths go on to the proxy's routes";
  EXPECT_EQ(acme_.Targets().size(), 12u);
  for (const std::string& target : acme_.Targets())
    EXPECT_EQ(target, kPrefix + "tok-1");
}

TEST_F(AcmeRelayTest, AnythingButSuccessBecomes404WithoutBody) {
  acme_.SetKeyAuthorization("known", "known.key");
  fe_.Controller().SetFault(kPrefix + "failing", {.kind = FaultKind::Status, .status = 503});
  for (const char* token : {"unknown", "failing"}) {
    SCOPED_TRACE(token);
    const Answer answer = Fetch(fe_, kPrefix + token);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "");
  }
  EXPECT_EQ(acme_.Targets().size(), 1u) << "the fault answered before the endpoint";
  // Other methods and deeper paths are not the relay's: they go on to the proxy's routes.
  EXPECT_EQ(Fetch(fe_, kPrefix + "known", false, "nosite.example", {"-X", "POST"}).body,
            "host=nosite.example:" + std::to_string(fe_.HttpPort()) + " path=" + kPrefix +
                "known version=HTTP/1.1\n");
  EXPECT_EQ(Fetch(fe_, kPrefix + "known/more").body.rfind("host=", 0), 0u);
  EXPECT_EQ(acme_.Targets().size(), 1u);
}

TEST_F(AcmeRelayTest, HeadIsAnsweredAsGetWithoutTheBody) {
  acme_.SetKeyAuthorization("tok", "tok.key");
  const FrontEndHarness::Run run = FrontEndHarness::Command(
      "/usr/bin/curl", {"-sS", "--max-time", "10", "-I",
                        "http://127.0.0.1:" + std::to_string(fe_.HttpPort()) + kPrefix + "tok"});
  EXPECT_NE(run.output.find("HTTP/1.1 200"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Content-Length: 7"), std::string::npos) << run.output;
}

// The token is one segment decoded once, and goes to the controller as one segment encoded again:
// never a query, a fragment or a further segment.
TEST_F(AcmeRelayTest, TokenReachesTheControllerAsOneEncodedSegment) {
  const struct {
    const char* target;     // as the client sends it
    const char* token;      // what the controller decodes
    const char* forwarded;  // the controller's request target after the prefix
  } cases[] = {
      {"a%3Fb%23c", "a?b#c", "a%3Fb%23c"},
      {"a%2Fb", "a/b", "a%2Fb"},
      {"a%252Fb", "a%2Fb", "a%252Fb"},
      {"a%25", "a%", "a%25"},
      {"caf%C3%A9-%E2%82%AC", "caf\xC3\xA9-\xE2\x82\xAC", "caf%C3%A9-%E2%82%AC"},
      {"tok~._-9?x=1&y=%2F", "tok~._-9", "tok~._-9"},
      {"a+b%20c:d@e!$&'()*,;=", "a+b c:d@e!$&'()*,;=",
       "a%2Bb%20c%3Ad%40e%21%24%26%27%28%29%2A%2C%3B%3D"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    acme_.SetKeyAuthorization(c.token, std::string("key for ") + c.forwarded);
    const Answer answer = Fetch(fe_, kPrefix + c.target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, std::string("key for ") + c.forwarded);
    ASSERT_EQ(acme_.Targets().size(), ++sent);
    EXPECT_EQ(acme_.Targets().back(), kPrefix + c.forwarded);
  }
  // Dot segments are gone before routing; the literal segments match in any letter case.
  acme_.SetKeyAuthorization("t", "t.key");
  EXPECT_EQ(Fetch(fe_, "/.well-known/x/../acme-challenge/./t").body, "t.key");
  EXPECT_EQ(Fetch(fe_, "/.Well-Known/ACME-challenge/t").body, "t.key");
  EXPECT_EQ(acme_.Targets().back(), kPrefix + "t");
}

TEST(AcmeRelayBaseUrlTest, BasePathKeepsItsPartUpToTheLastSlash) {
  const struct {
    const char* base_path;
    const char* served_at;
  } cases[] = {
      {"/tenant/api/", "/tenant/api/"},
      {"/tenant/api", "/tenant/"},  // the last segment goes
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_path);
    FrontEndHarness fe({.limits = {}, .controller = {.base_path = c.base_path}});
    FakeAcmeEndpoint acme(fe.Controller(), c.served_at);
    acme.SetKeyAuthorization("tok", "tok.key");
    const Answer answer = Fetch(fe, kPrefix + "tok", true);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "tok.key");
    EXPECT_EQ(acme.Targets(), std::vector<std::string>{std::string(c.served_at) +
                                                       ".well-known/acme-challenge/tok"});
  }
}

// No answer from the controller: the request fails, the server logs it and answers 500.
TEST(AcmeRelayFailureTest, ControllerAwayOrRefusedGives500AndALogLine) {
  const std::string failure = "Unhandled exception while processing GET " + kPrefix + "tok.";
  {
    FrontEndHarness fe;
    FakeAcmeEndpoint acme(fe.Controller());
    acme.SetKeyAuthorization("tok", "tok.key");
    fe.Controller().GoAway(AwayMode::Reset);
    const Answer answer = Fetch(fe, kPrefix + "tok");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "");
    const auto logs = fe.LogMessages();
    EXPECT_NE(std::find(logs.begin(), logs.end(), failure), logs.end());
  }
  {
    // The controller's certificate does not chain to the pinned authority.
    FrontEndHarness fe({.limits = {}, .controller = {.pin_other_authority = true}});
    FakeAcmeEndpoint acme(fe.Controller());
    acme.SetKeyAuthorization("tok", "tok.key");
    EXPECT_EQ(Fetch(fe, kPrefix + "tok", true).status, 500);
    EXPECT_TRUE(acme.Targets().empty());
    const auto logs = fe.LogMessages();
    EXPECT_NE(std::find(logs.begin(), logs.end(), failure), logs.end());
  }
}

TEST_F(AcmeRelayTest, ClientThatLeavesCancelsTheControllerRequest) {
  acme_.Hold("slow");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(fe_.HttpPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET " + kPrefix + "slow HTTP/1.1\r\nHost: nosite.example\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(acme_.WaitForTargets(1, 10s));
  ::close(fd);
  EXPECT_TRUE(acme_.WaitForCancelled(1, 10s)) << "the controller's connection stayed open";
  acme_.Release("slow");
}

TEST_F(AcmeRelayTest, BodyIsDecodedByTheControllersCharsetAndWrittenAsUtf8) {
  const struct {
    const char* content_type;
    std::string body;
    int status;
    std::string relayed;
  } cases[] = {
      {"text/plain; charset=iso-8859-1", "caf\xE9 \xA3", 200, "caf\xC3\xA9 \xC2\xA3"},
      {"text/plain; charset=latin1", "\xE9", 200, "\xC3\xA9"},
      {"text/plain; charset=utf-8", "caf\xC3\xA9", 200, "caf\xC3\xA9"},
      {"application/octet-stream", "caf\xC3\xA9", 200, "caf\xC3\xA9"},  // UTF-8 when none
      {"text/plain; charset=\"US-ASCII\"", "a\xE9z", 200, "a\xEF\xBF\xBDz"},
      {"text/plain; charset=utf-8", "a\xFFz", 200, "a\xEF\xBF\xBDz"},
      {"text/plain; charset=windows-1252", "caf\xE9", 500, ""},  // not decoded: the request fails
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    const std::string token = "t" + std::to_string(++i);
    acme_.SetKeyAuthorization(token, c.body, c.content_type);
    const Answer answer = Fetch(fe_, kPrefix + token, true);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.relayed);
    if (c.status == 200) {
      EXPECT_EQ(answer.content_type, "text/plain");
    }
  }
}

}  // namespace
}  // namespace tallwick::testing
