// The real worker's access log end to end: each proxied request gives one summary and one detail
// line on the console and one entry posted to the controller, in batches gathered over the
// shipper's window; what the host guard answers leaves no trace; redacted query values reach
// neither the console nor the controller; a failing or refusing controller costs one log line
// per batch; a hung controller leaves the channel's newest entries; a stop posts what was
// gathered. The posted JSON is read with Boost.JSON and compared with literal values.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "fixtures/bootstrap_json.h"
#include "fixtures/fake_access_log_endpoint.h"
#include "fixtures/test_ca.h"
#include "integration/sync/sync_harness.h"

namespace tallwick::sync_it {
namespace {

namespace json = boost::json;

constexpr const char* kWorkerId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kSummary = "AccessLogMiddleware[0] tallwick.access ";
constexpr const char* kDetail = "AccessLogMiddleware[0] tallwick.access.detail ";
constexpr const char* kUserAgent = "alogit-test/1.0";

class AccessLogShippingTest : public ::testing::Test {
 protected:
  // "shop.example" (HTTP/2 on, one route below /app/) and "secure.example" (HTTPS required), one
  // certificate for both.
  void SetUp() override {
    const testing::TestCa ca = testing::TestCa::CreateRoot();
    testing::BootstrapSpec spec;
    spec.worker_id = kWorkerId;
    spec.config_generation = 5;
    spec.certificate_generation = 2;
    spec.telemetry_generation = 1;
    testing::SiteSpec shop =
        testing::SimpleSite(1, "shop", {"shop.example"}, world_.Upstream(), testing::kEnableHttp2);
    shop.routes[0].match_path = "/app/{**rest}";
    spec.sites.push_back(std::move(shop));
    spec.sites.push_back(testing::SimpleSite(2, "secure", {"secure.example"}, world_.Upstream(),
                                             testing::kRequireHttps));
    spec.certificates.push_back(testing::IssueSiteCertificate(ca, testing::TestGuid(9, 1),
                                                              {"shop.example", "secure.example"}));
    world_.Controller().SetBootstrap(testing::BootstrapJson(spec));
  }

  void Start(std::map<std::string, std::string> env = {}) {
    env.emplace("Worker__RegionCode", "eu-west");
    env.emplace("Worker__Pool", "edge-pool");
    world_.StartWorker(std::move(env));
    ASSERT_TRUE(
        world_.WaitForLog(Info("Applied bootstrap from initial-bootstrap at 5/2 with 2 site(s).")))
        << world_.Worker().Output();
    ASSERT_TRUE(world_.WaitForLog("port 443 (https)")) << world_.Worker().Output();
    ASSERT_TRUE(world_.WaitForLog("port 80 (http)")) << world_.Worker().Output();
  }

  // curl through the worker, both ports resolved to 127.0.0.1; the output ends in
  // "\n<status>" (000 when no answer came).
  static testing::CommandResult Curl(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-sS",        "-k",
                                  "--max-time", "20",
                                  "-o",         "/dev/null",
                                  "--resolve",  "shop.example:80:127.0.0.1",
                                  "--resolve",  "shop.example:443:127.0.0.1",
                                  "--resolve",  "secure.example:80:127.0.0.1",
                                  "--resolve",  "nosite.example:80:127.0.0.1",
                                  "-w",         "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return testing::RunCommand("/usr/bin/curl", std::move(args), 60s);
  }
  static std::string Status(const testing::CommandResult& r) {
    return r.output.substr(r.output.rfind('\n') + 1);
  }

  testing::FakeAccessLogEndpoint& Endpoint() { return world_.Controller().AccessLog(); }

  // Every entry posted so far, in order.
  std::vector<json::object> Entries() {
    std::vector<json::object> out;
    for (const testing::ReceivedAccessLogBatch& batch : Endpoint().Batches())
      for (const json::value& entry : batch.entries)
        out.push_back(entry.as_object());
    return out;
  }

  // The entry whose Request.Path is `path`; fails the test when there is not exactly one.
  static json::object EntryFor(const std::vector<json::object>& entries, const std::string& path) {
    std::vector<json::object> found;
    for (const json::object& e : entries)
      if (e.at("Request").at("Path") == json::value(path)) found.push_back(e);
    EXPECT_EQ(found.size(), 1u) << path;
    return found.empty() ? json::object{} : found.front();
  }

  SyncWorld world_;
};

std::vector<std::string> Names(const json::object& o) {
  std::vector<std::string> names;
  for (const auto& member : o)
    names.emplace_back(member.key());
  return names;
}

// The members every proxied entry shares, and those that vary, checked one by one.
void ExpectEntry(const json::object& e, const json::object& request, int status,
                 const json::value& tls, const json::value& correlation) {
  EXPECT_EQ(Names(e), (std::vector<std::string>{"Timestamp", "Worker", "Request", "Response",
                                                "Proxy", "Tls", "Waf", "CorrelationId"}));
  EXPECT_TRUE(std::regex_match(std::string(e.at("Timestamp").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,7})?\+00:00)")))
      << e.at("Timestamp");
  EXPECT_EQ(e.at("Worker"), json::parse(R"({"WorkerId":")" + std::string(kWorkerId) +
                                        R"(","Region":"eu-west","Pool":"edge-pool"})"));
  EXPECT_EQ(e.at("Request"), json::value(request));
  const json::object& response = e.at("Response").as_object();
  EXPECT_EQ(Names(response), (std::vector<std::string>{"Status", "DurationMs", "Bytes"}));
  EXPECT_EQ(response.at("Status"), json::value(status));
  EXPECT_TRUE(response.at("DurationMs").is_number()) << response;
  EXPECT_GE(response.at("DurationMs").to_number<double>(), 0.0);
  EXPECT_EQ(response.at("Bytes"), json::value(22)) << "the upstream's body";
  EXPECT_EQ(e.at("Proxy"),
            json::parse(R"({"SiteId":"00000001-0000-4000-8000-000000000001",)"
                        R"("RouteId":"00000002-0000-4000-8000-000000000001",)"
                        R"("ClusterId":"00000003-0000-4000-8000-000000000001",)"
                        R"("DestinationId":"00000004-0000-4000-8000-000000000001"})"));
  EXPECT_EQ(e.at("Tls"), tls);
  EXPECT_EQ(e.at("Waf"), json::value(nullptr));
  EXPECT_EQ(e.at("CorrelationId"), correlation);
}

json::object Request(const std::string& path, const json::value& query, const std::string& protocol,
                     const json::value& referer, const std::string& host = "shop.example") {
  return json::object{{"Host", host},
                      {"Method", "GET"},
                      {"Path", path},
                      {"Query", query},
                      {"Protocol", protocol},
                      {"ClientIp", "127.0.0.1"},
                      {"UserAgent", kUserAgent},
                      {"Bytes", nullptr},
                      {"Referer", referer}};
}

TEST_F(AccessLogShippingTest, EachProtocolGivesTwoLinesAndOneShippedEntryAndTheGuardNone) {
  Start({{"Worker__RedactedQueryStringKeys__0", "sessionkey"}});
  const std::vector<std::string> ua{"-A", kUserAgent};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), ua.begin(), ua.end());
    return more;
  };
  // The host guard's answers first: none is logged.
  EXPECT_EQ(Status(Curl("https://shop.example/app/x", with({"-H", "Host: other.example"}))), "421");
  EXPECT_EQ(Status(Curl("http://secure.example/app/x", ua)), "301");
  EXPECT_EQ(Status(Curl("http://nosite.example/app/x", ua)), "000");
  EXPECT_EQ(Status(Curl("http://shop.example/app/ws",
                        with({"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                              "Sec-WebSocket-Version: 13", "-H",
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}))),
            "426");

  EXPECT_EQ(
      Status(Curl("http://shop.example/app/plain?token=tok-secret&sessionkey=sess-secret&page=3",
                  with({"--http1.1", "-e", "https://ref.example/from", "-H",
                        "X-Correlation-Id: corr-plain"}))),
      "200");
  EXPECT_EQ(Status(Curl("https://shop.example/app/tls?x=1",
                        with({"--http1.1", "--tlsv1.2", "--tls-max", "1.2", "-H",
                              "X-Correlation-Id: corr-tls", "-H", "Host: shop.example:443"}))),
            "200");
  EXPECT_EQ(Status(Curl("https://shop.example/app/h2",
                        with({"--http2", "--tlsv1.3", "-H", "X-Correlation-Id: corr-h2"}))),
            "200");
  // A known host with no route for the path: the worker's own 404, logged and shipped.
  EXPECT_EQ(Status(Curl("http://shop.example/nothing-here", ua)), "404");

  ASSERT_TRUE(Endpoint().WaitForBatches(1, 15s)) << world_.Worker().Output();
  const std::vector<testing::ReceivedAccessLogBatch> batches = Endpoint().Batches();
  ASSERT_EQ(batches.size(), 1u) << "one window gathered all four";
  EXPECT_EQ(batches[0].members, std::vector<std::string>{"Entries"});
  const std::vector<json::object> entries = Entries();
  ASSERT_EQ(entries.size(), 4u) << batches[0].raw;

  ExpectEntry(EntryFor(entries, "/app/plain"),
              Request("/app/plain", "?token=REDACTED&sessionkey=REDACTED&page=3", "HTTP/1.1",
                      "https://ref.example/from"),
              200, nullptr, "corr-plain");
  ExpectEntry(EntryFor(entries, "/app/tls"),
              Request("/app/tls", "?x=1", "HTTP/1.1", nullptr, "shop.example:443"), 200,
              json::parse(R"({"Sni":"shop.example","Protocol":"Tls12"})"), "corr-tls");
  const json::object h2 = EntryFor(entries, "/app/h2");
  ExpectEntry(h2, Request("/app/h2", nullptr, "HTTP/2", nullptr), 200,
              json::parse(R"({"Sni":"shop.example","Protocol":"Tls13"})"), "corr-h2");
  const json::object missing = EntryFor(entries, "/nothing-here");
  EXPECT_EQ(missing.at("Response").at("Status"), json::value(404));
  EXPECT_EQ(missing.at("Request").at("Host"), json::value("shop.example"));
  // Without the header the correlation id is the request's own identifier.
  EXPECT_FALSE(missing.at("CorrelationId").as_string().empty());

  // One summary and one detail line each, and no more.
  EXPECT_EQ(world_.CountLog(kSummary), 4u) << world_.Worker().Output();
  EXPECT_EQ(world_.CountLog(kDetail), 4u) << world_.Worker().Output();
  EXPECT_EQ(world_.CountLog(std::string(kSummary) + "GET /app/plain?token=REDACTED&sessionkey="
                                                    "REDACTED&page=3 -> 200 in "),
            1u)
      << world_.Worker().Output();
  // The redacted values reach neither the console nor the controller.
  for (const char* secret : {"tok-secret", "sess-secret"}) {
    EXPECT_EQ(world_.CountLog(secret), 0u) << secret;
    EXPECT_EQ(batches[0].raw.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(world_.Stop(), 0);
}

TEST_F(AccessLogShippingTest, FourHundredFiftyRequestsArriveAsBatchesOf200And200And50) {
  Start();
  // One connection, 450 requests (curl's URL ranges).
  EXPECT_EQ(Curl("http://shop.example/app/[1-450]").exit_code, 0);
  ASSERT_TRUE(Endpoint().WaitForBatches(3, 15s)) << world_.Worker().Output();
  std::vector<std::size_t> sizes;
  for (const testing::ReceivedAccessLogBatch& batch : Endpoint().Batches())
    sizes.push_back(batch.entries.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  const std::vector<json::object> entries = Entries();
  ASSERT_EQ(entries.size(), 450u);
  EXPECT_EQ(entries.front().at("Request").at("Path"), json::value("/app/1"));
  EXPECT_EQ(entries.back().at("Request").at("Path"), json::value("/app/450"));
}

TEST_F(AccessLogShippingTest, AFailingOrRefusingControllerCostsOneLinePerBatchAndTheNextGoesOut) {
  Start();
  Endpoint().AnswerWith(500);
  EXPECT_EQ(Status(Curl("http://shop.example/app/a")), "200");
  EXPECT_EQ(Status(Curl("http://shop.example/app/b")), "200");
  ASSERT_TRUE(world_.WaitForLog(
      "Access-log batch of 2 returned 500 from controller; batch dropped.", 1, 15s))
      << world_.Worker().Output();

  world_.Controller().GoAway();
  EXPECT_EQ(Status(Curl("http://shop.example/app/c")), "200");
  ASSERT_TRUE(world_.WaitForLog("Access-log batch of 1 could not reach controller: ", 1, 15s))
      << world_.Worker().Output();
  world_.Controller().ComeBack();

  Endpoint().AnswerWith(200);
  EXPECT_EQ(Status(Curl("http://shop.example/app/d")), "200");
  ASSERT_TRUE(Endpoint().WaitForBatches(2, 15s)) << world_.Worker().Output();
  const std::vector<json::object> entries = Entries();
  ASSERT_EQ(entries.size(), 3u) << "the failed batch was posted once, the refused one dropped";
  EXPECT_EQ(entries[2].at("Request").at("Path"), json::value("/app/d"));
  EXPECT_EQ(world_.CountLog("Access-log batch of 2 returned 500"), 1u);
  EXPECT_EQ(world_.CountLog("could not reach controller"), 1u);
  EXPECT_EQ(world_.CountLog("Access-log batch of 1 returned"), 0u);
}

TEST_F(AccessLogShippingTest, AHungControllerLeavesTheNewestEntriesAtMost5000) {
  Start();
  Endpoint().Hang();
  // The first batch (one entry) hangs in its post; the shipper reads nothing meanwhile.
  EXPECT_EQ(Status(Curl("http://shop.example/app/first")), "200");
  ASSERT_TRUE(Endpoint().WaitForArrivals(1, 15s)) << world_.Worker().Output();
  EXPECT_EQ(Curl("http://shop.example/app/[1-6000]").exit_code, 0);
  // The entry goes to the channel right after its detail line; a short pause covers that step.
  ASSERT_TRUE(world_.WaitForLog("Path = /app/6000, ", 1, 15s)) << world_.Worker().Output();
  std::this_thread::sleep_for(200ms);
  Endpoint().Resume();

  // The channel held the newest 5000: they arrive in full batches, nothing older among them.
  ASSERT_TRUE(Endpoint().WaitForBatches(25, 20s)) << Endpoint().Batches().size();
  std::this_thread::sleep_for(6s);  // one more window: nothing else may come
  const std::vector<json::object> entries = Entries();
  EXPECT_EQ(entries.size(), 5000u);
  std::size_t lowest = 6001;
  for (const json::object& e : entries) {
    const std::string path(e.at("Request").at("Path").as_string());
    ASSERT_TRUE(path.starts_with("/app/")) << path;
    ASSERT_NE(path, "/app/first") << "the hung batch is not posted again";
    lowest = std::min<std::size_t>(lowest, std::stoul(path.substr(5)));
  }
  EXPECT_EQ(lowest, 1001u) << "the oldest thousand were dropped";
  EXPECT_EQ(entries.back().at("Request").at("Path"), json::value("/app/6000"));
}

TEST_F(AccessLogShippingTest, AStopDuringTheWindowPostsTheGatheredEntriesOnceAndExitsZero) {
  Start();
  for (const char* path : {"/app/1", "/app/2", "/app/3"})
    EXPECT_EQ(Status(Curl(std::string("http://shop.example") + path)), "200");
  ASSERT_TRUE(world_.WaitForLog(kDetail, 3, 5s));
  EXPECT_EQ(Endpoint().Arrivals(), 0u) << "still within the window";
  EXPECT_EQ(world_.Stop(), 0) << world_.Worker().Output();
  const std::vector<testing::ReceivedAccessLogBatch> batches = Endpoint().Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].entries.size(), 3u);
}

// The challenge relay through the binary when the controller is away: the worker answers 500 on
// both ports.
TEST_F(AccessLogShippingTest, AnAcmeChallengeWhileTheControllerIsDownIsAnswered500) {
  Start();
  world_.Controller().GoAway();
  for (const char* url : {"http://acme.example/.well-known/acme-challenge/tok_1",
                          "https://acme.example/.well-known/acme-challenge/tok_1"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Status(Curl(url, {"--resolve", "acme.example:80:127.0.0.1", "--resolve",
                                "acme.example:443:127.0.0.1"})),
              "500")
        << world_.Worker().Output();
  }
}

}  // namespace
}  // namespace tallwick::sync_it
