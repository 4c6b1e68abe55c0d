// Hostile HTTP/1.1 requests against the data plane, with a recording upstream behind it. For each
// case: what the client gets back (statuses in order, whether the connection ends) and what
// reaches the upstream (the request line and Host of every request, and bytes that must or must
// never arrive). Where the RFCs leave the server a choice, every sound choice is listed.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy_harness.h"
#include "raw_client.h"
#include "raw_http.h"
#include "raw_upstream.h"

namespace tallwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kHeaderLimit = 32 * 1024;  // the listener's request head limit
constexpr std::size_t kBufferBlock = 8 * 1024;   // the size of one read buffer block

struct Outcome {
  std::vector<int> statuses;
  std::optional<bool> closed;         // nullopt: either
  std::vector<std::string> upstream;  // "<request line> host=<Host>" of each request received
};

struct Case {
  std::string name;
  std::string bytes;
  std::vector<Outcome> outcomes;               // any one of them
  std::vector<std::string> never_upstream{};   // never in the upstream's bytes (any case)
  std::vector<std::string> always_upstream{};  // always in them (any case)
  UpstreamScript script{};
  std::vector<std::size_t> cuts{};  // the bytes go out in pieces ending at these offsets
  bool tls = false;                 // over HTTPS with SNI "a.test"
};

// ---- building requests ----

std::string Get(const std::string& target, const std::string& host = "a.test",
                const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + fields + "\r\n";
}

std::string Post(const std::string& target, const std::string& fields, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: a.test\r\n" + fields + "\r\n" + body;
}

// What the upstream records for a request forwarded as HTTP/1.1.
std::string Up(const std::string& method_and_target, const std::string& host = "a.test") {
  return method_and_target + " HTTP/1.1 host=" + host;
}

const std::string kHelloChunked = "5\r\nhello\r\n0\r\n\r\n";
const std::string kSmuggled = Get("/SMUGGLED");

// A browser-like request with Host first and a large Cookie.
std::string CookieRequest(const std::string& target, std::size_t cookie_bytes,
                          const std::string& host = "a.test", char filler = 'c') {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/120.0\r\n"
         "Accept: text/html,application/xhtml+xml\r\nAccept-Language: en-GB,en;q=0.5\r\n"
         "Cookie: session=" +
         std::string(cookie_bytes, filler) + "\r\nAccept-Encoding: gzip, deflate\r\n\r\n";
}

// A request head of exactly `size` bytes, padded with one field.
std::string HeadOfSize(const std::string& target, std::size_t size) {
  const std::string start = "GET " + target + " HTTP/1.1\r\nHost: a.test\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

std::string ManySmallFields(const std::string& target, int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(10000 + i);
    fields += "X-F" + n + ": v" + n + "\r\n";
  }
  return Get(target, "a.test", fields);
}

std::vector<std::size_t> EveryByte(std::size_t from, std::size_t to) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = from; at < to; ++at)
    cuts.push_back(at);
  return cuts;
}

std::vector<std::size_t> Every(std::size_t step, std::size_t to) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = step; at < to; at += step)
    cuts.push_back(at);
  return cuts;
}

// ---- scripted upstream answers ----

UpstreamScript AnswerTo(const std::string& target, UpstreamAnswer answer) {
  return [target, answer](const UpstreamRequest& request) -> std::optional<UpstreamAnswer> {
    if (request.line.find(" " + target + " ") == std::string::npos) return std::nullopt;
    return answer;
  };
}

const UpstreamAnswer kWebSocketSwitch{
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"};
const UpstreamAnswer kH2cSwitch{
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"};
const UpstreamAnswer kGzipCoded{
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: gzip\r\n\r\n"
    "\x1f\x8b\x08\x08compressed",
    true};

const std::string kWebSocketFields =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

// ---- outcomes ----

Outcome Served(std::vector<std::string> upstream) {
  return {std::vector<int>(upstream.size(), 200), false, std::move(upstream)};
}

// Refused with `status`, the connection closed, nothing forwarded.
Outcome Refused(int status) {
  return {{status}, true, {}};
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const auto add = [&](Case c) { cases.push_back(std::move(c)); };

  // Well-formed requests: the table's controls. A valid WebSocket handshake on a site that
  // allows it is switched; on a site that does not, it gets 426.
  add({"Get", Get("/plain"), {Served({Up("GET /plain")})}});
  add({"PipelinedGets",
       Get("/one") + Get("/two", "b.test"),
       {Served({Up("GET /one"), Up("GET /two", "b.test")})}});
  add({"ChunkedPost",
       Post("/post", "Transfer-Encoding: chunked\r\n", kHelloChunked),
       {Served({Up("POST /post")})},
       {},
       {"hello"}});
  add({"WebSocketHandshake",
       Get("/ws", "a.test", kWebSocketFields),
       {{{101}, false, {Up("GET /ws")}}},
       {},
       {"upgrade: websocket"},
       AnswerTo("/ws", kWebSocketSwitch)});
  add({"WebSocketOnSiteWithoutWebSockets",
       Get("/ws", "b.test", kWebSocketFields),
       {{{426}, std::nullopt, {}}}});

  // RFC 9112 section 2.2: a server ought to ignore at least one empty line before the request
  // line (nginx does).
  add({"LeadingEmptyLine", "\r\n" + Get("/lead"), {Served({Up("GET /lead")})}});

  // Transfer-Encoding (RFC 9112 sections 6.1, 6.3 and 7): chunked must be the last coding and
  // applied once; a coding the server does not implement gets 501; with Content-Length as well,
  // or anything else that leaves the length unsure, the request is refused with 400 and the
  // connection closed, since the rest of the stream can no longer be trusted. nginx accepts
  // nothing but "chunked" (501 otherwise) and refuses Transfer-Encoding with Content-Length
  // (400). Where both 400 and 501 are sound (chunked and an unknown coding together), either
  // passes. The body of each refused request holds a complete request for /SMUGGLED, which must
  // never be served.
  add({"TeChunkedTwice",
       Post("/te", "Transfer-Encoding: chunked, chunked\r\n", kSmuggled),
       {Refused(400)}});
  add({"TeChunkedInTwoFields",
       Post("/te", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", kSmuggled),
       {Refused(400)}});
  add({"TeChunkedGzipChunked",
       Post("/te", "Transfer-Encoding: chunked, gzip, chunked\r\n", kSmuggled),
       {Refused(400), Refused(501)}});
  add({"TeChunkedTwiceWithContentLength",
       Post("/te", "Content-Length: 5\r\nTransfer-Encoding: chunked, chunked\r\n",
            "0\r\n\r\n" + kSmuggled),
       {Refused(400)}});
  add({"TeChunkedTwiceThenContentLength",
       Post("/te", "Transfer-Encoding: chunked, chunked\r\nContent-Length: 5\r\n",
            "0\r\n\r\n" + kSmuggled),
       {Refused(400)}});
  add({"TeWithContentLength",
       Post("/te", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + kSmuggled),
       {Refused(400)}});
  add({"TeGzipChunked",
       Post("/te", "Transfer-Encoding: gzip, chunked\r\n", kHelloChunked),
       {Refused(501)}});
  add({"TeXchunked",
       Post("/te", "Transfer-Encoding: xchunked\r\n", kSmuggled),
       {Refused(400), Refused(501)}});
  // RFC 9112 section 5.1: white space between a field name and the colon gets 400.
  add({"TeSpaceBeforeColon",
       Post("/te", "Transfer-Encoding : chunked\r\n", kSmuggled),
       {Refused(400)}});
  // RFC 9112 section 5.2: obs-fold is refused or replaced by a space; nginx refuses it.
  add({"TeObsFold", Post("/te", "Transfer-Encoding:\r\n chunked\r\n", kSmuggled), {Refused(400)}});
  // Codings are case-insensitive and optional white space around the value is not part of it.
  add({"TeOddCase",
       Post("/te", "Transfer-Encoding: ChUnKeD\r\n", kHelloChunked),
       {Served({Up("POST /te")})},
       {},
       {"hello"}});
  add({"TeOddSpacing",
       Post("/te", "Transfer-Encoding:\t  chunked \t\r\n", kHelloChunked),
       {Served({Up("POST /te")})},
       {},
       {"hello"}});

  // Chunked framing (RFC 9112 section 7.1): a chunk size that does not fit, or chunk lines
  // ended by a bare LF (the grammar asks for CRLF; the leniency of section 2.2 covers the head
  // only), are framing faults: 400 and the connection closed. The upstream may see the head of
  // the request, never a completed one.
  add({"ChunkSizeOverflow",
       Post("/chunk", "Transfer-Encoding: chunked\r\n", "1ffffffffffffffff5\r\nhello\r\n0\r\n\r\n"),
       {Refused(400)}});
  add({"ChunkLinesEndedByBareLf",
       Post("/chunk", "Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n" + kSmuggled),
       {Refused(400)}});

  // Content-Length (RFC 9110 section 8.6, RFC 9112 section 6.3): one non-negative decimal
  // number; differing values, a sign or inner spaces are refused with 400 and the connection
  // closed (nginx does the same).
  add({"ContentLengthTwiceDiffering",
       Post("/cl", "Content-Length: 5\r\nContent-Length: 41\r\n", "hello" + kSmuggled),
       {Refused(400)}});
  add({"ContentLengthListDiffering",
       Post("/cl", "Content-Length: 5, 41\r\n", "hello" + kSmuggled),
       {Refused(400)}});
  add({"ContentLengthPlusSign",
       Post("/cl", "Content-Length: +5\r\n", "hello" + kSmuggled),
       {Refused(400)}});
  add({"ContentLengthMinusSign",
       Post("/cl", "Content-Length: -5\r\n", "hello" + kSmuggled),
       {Refused(400)}});
  add({"ContentLengthInnerSpace",
       Post("/cl", "Content-Length: 0 5\r\n", "hello" + kSmuggled),
       {Refused(400)}});
  add({"ContentLengthOverflow",
       Post("/cl", "Content-Length: 184467440737095516160\r\n", "hello" + kSmuggled),
       {Refused(400)}});

  // Field syntax (RFC 9110 section 5.5, RFC 9112 sections 3.2 and 5.1): CR, LF or NUL in a
  // value are refused or replaced (nginx refuses: so do we); white space before the colon, a
  // missing Host, two Hosts or an invalid Host get 400.
  add({"NulInFieldValue", Get("/f", "a.test", std::string("X-A: a\0b\r\n", 10)), {Refused(400)}});
  add({"CrInFieldValue", Get("/f", "a.test", "X-A: a\rb\r\n"), {Refused(400)}});
  add({"SpaceBeforeColon", Get("/f", "a.test", "X-A : b\r\n"), {Refused(400)}});
  add({"HostSpaceBeforeColon", "GET /f HTTP/1.1\r\nHost : a.test\r\n\r\n", {Refused(400)}});
  add({"NoHost", "GET /f HTTP/1.1\r\nX-A: b\r\n\r\n", {Refused(400)}});
  add({"TwoHosts", Get("/f", "a.test", "Host: b.test\r\n"), {Refused(400)}});
  // A Host naming no site is dropped (the connection closed without an answer), which an
  // invalid Host value may be too.
  add({"HostList", Get("/f", "a.test, b.test"), {Refused(400), {{}, true, {}}}});
  // RFC 9112 section 3.2.2: with an absolute-form target the target's authority wins over
  // Host, and a proxy generates Host from it; the upstream gets the origin form.
  add({"AbsoluteFormWithAnotherHost",
       "GET http://b.test/abs HTTP/1.1\r\nHost: a.test\r\n\r\n",
       {Served({Up("GET /abs", "b.test")})}});

  // RFC 9112 section 6.1: an HTTP/1.0 message with Transfer-Encoding is treated as faulty
  // framing and the connection is closed after it: refused (nginx: 400) or answered, but the
  // request pipelined behind it is never served.
  add({"Http10WithTransferEncoding",
       "POST /ten HTTP/1.0\r\nHost: a.test\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           kHelloChunked + Get("/SECOND"),
       {Refused(400), {{200}, true, {Up("POST /ten")}}}});

  // Methods the proxy does not tunnel or rewrite: CONNECT is not implemented here (501, as over
  // HTTP/2; in origin form it is no valid request at all), OPTIONS * goes upstream as it is.
  add({"ConnectAuthorityForm",
       "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n",
       {{{501}, std::nullopt, {}}}});
  add({"ConnectOriginForm",
       "CONNECT / HTTP/1.1\r\nHost: a.test\r\n\r\n",
       {{{501}, std::nullopt, {}}, Refused(400)}});
  add({"OptionsAsterisk",
       "OPTIONS * HTTP/1.1\r\nHost: a.test\r\n\r\n",
       {Served({Up("OPTIONS *")})}});

  // Request trailers go upstream filtered like the response's: no forwarding fields taken from
  // the client, no Connection; other trailers pass.
  add({"RequestTrailersFiltered",
       Post("/trailers", "Transfer-Encoding: chunked\r\n",
            "5\r\nhello\r\n0\r\nX-Forwarded-For: 203.0.113.66\r\nX-Forwarded-Proto: gopher\r\n"
            "Connection: x-evil\r\nX-Checksum: 42\r\n\r\n"),
       {Served({Up("POST /trailers")})},
       {"203.0.113.66", "gopher", "connection: x-evil"},
       {"hello", "x-checksum: 42"}});

  // Upgrades (RFC 9110 section 7.8; Upgrade is hop-by-hop): only a valid WebSocket handshake
  // (GET, version 13, a key) on a site that allows WebSockets is switched. Any other Upgrade is
  // dropped before forwarding, so the request goes upstream as a plain request (nginx forwards
  // no Upgrade unless told to); an upstream that switches protocols anyway gets 502 and is never
  // tunnelled.
  const std::vector<std::string> no_upgrade = {"upgrade", "h2c", "http2-settings"};
  add({"UpgradeWithoutKey",
       Get("/up", "a.test",
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"),
       {Served({Up("GET /up")})},
       no_upgrade});
  add({"UpgradeVersion8",
       Get("/up", "a.test",
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
           "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"),
       {Served({Up("GET /up")})},
       no_upgrade});
  add({"UpgradeOnPost",
       Post("/up", kWebSocketFields + "Content-Length: 0\r\n", ""),
       {Served({Up("POST /up")})},
       no_upgrade});
  add({"UpgradeH2c",
       Get("/up", "a.test",
           "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
           "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n"),
       {Served({Up("GET /up")})},
       no_upgrade});
  add({"UpgradeH2cSwitchedByUpstream",
       Get("/up", "a.test",
           "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
           "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n"),
       {{{502}, std::nullopt, {Up("GET /up")}}},
       no_upgrade,
       {},
       AnswerTo("/up", kH2cSwitch)});
  add({"UpgradeWithoutKeySwitchedByUpstream",
       Get("/up", "a.test",
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"),
       {{{502}, std::nullopt, {Up("GET /up")}}},
       no_upgrade,
       {},
       AnswerTo("/up", kWebSocketSwitch)});

  // A response coding the proxy cannot pass on (RFC 9112 section 6.1: the proxy would have to
  // keep it): 502, as nginx answers.
  add({"ResponseTransferEncodingGzip",
       Get("/gzip"),
       {{{502}, std::nullopt, {Up("GET /gzip")}}},
       {},
       {},
       AnswerTo("/gzip", UpstreamAnswer(kGzipCoded))});

  // Request heads around the limits: up to the header limit they are served, past it 431 and
  // the connection closed. Heads larger than one read buffer block (a browser's 12 KB Cookie,
  // many small fields) reach the upstream whole and with their own Host, in one piece, split at
  // the block boundary, byte by byte across it, and over TLS.
  add({"HeadJustBelowLimit",
       HeadOfSize("/below", kHeaderLimit - 64),
       {Served({Up("GET /below")})}});
  add({"HeadJustAboveLimit", HeadOfSize("/above", kHeaderLimit + 64), {Refused(431)}});
  const std::string cookie6k = CookieRequest("/cookie6k", 6 * 1024);
  const std::string cookie12k = CookieRequest("/cookie12k", 12 * 1024);
  const std::string cookie_value = "session=" + std::string(12 * 1024, 'c');
  add({"Cookie6k", cookie6k, {Served({Up("GET /cookie6k")})}});
  add({"Cookie12k", cookie12k, {Served({Up("GET /cookie12k")})}, {}, {cookie_value}});
  add({"Cookie12kOverTls",
       cookie12k,
       {Served({Up("GET /cookie12k")})},
       {},
       {cookie_value},
       {},
       {},
       true});
  add({"Cookie12kSplitAtBlock",
       cookie12k,
       {Served({Up("GET /cookie12k")})},
       {},
       {cookie_value},
       {},
       {kBufferBlock - 1, kBufferBlock, kBufferBlock + 1}});
  std::vector<std::size_t> around_block = EveryByte(1, 200);
  for (const std::size_t cut : EveryByte(kBufferBlock - 64, kBufferBlock + 64))
    around_block.push_back(cut);
  add({"Cookie12kByteByByteAroundBlock",
       cookie12k,
       {Served({Up("GET /cookie12k")})},
       {},
       {cookie_value},
       {},
       around_block});
  add({"Cookie12kOverTlsSplitAtBlock",
       cookie12k,
       {Served({Up("GET /cookie12k")})},
       {},
       {cookie_value},
       {},
       {kBufferBlock - 1, kBufferBlock},
       true});
  // Host after a field larger than a block, then a Cookie that outgrows the next buffer: the
  // Host is read while the head is held in a larger buffer that is given up later.
  const std::string late_host = "GET /late-host HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p') +
                                "\r\nHost: a.test\r\nCookie: session=" + std::string(20000, 'c') +
                                "\r\n\r\n";
  const std::size_t after_host = late_host.find("Cookie:");
  add({"HostAfterLargeField", late_host, {Served({Up("GET /late-host")})}});
  add({"HostAfterLargeFieldSplitAfterHost",
       late_host,
       {Served({Up("GET /late-host")})},
       {},
       {},
       {},
       {after_host, after_host + 4000, after_host + 8000, after_host + 12000}});
  // A request that grows the buffer past one block, then one with Host first whose Cookie
  // outgrows that larger buffer too.
  add({"HostFirstAfterGrownBuffer",
       "GET /first HTTP/1.1\r\nX-Pad: " + std::string(12000, 'p') + "\r\nHost: a.test\r\n\r\n" +
           CookieRequest("/second", 20000),
       {Served({Up("GET /first"), Up("GET /second")})}});
  const std::string many = ManySmallFields("/many", 1500);
  add({"ManySmallFields", many, {Served({Up("GET /many")})}, {}, {"x-f11499: v11499"}});
  add({"ManySmallFieldsIn100BytePieces",
       many,
       {Served({Up("GET /many")})},
       {},
       {"x-f11499: v11499"},
       {},
       Every(100, many.size())});
  add({"ManySmallFieldsThenPipelined",
       many + Get("/after", "b.test"),
       {Served({Up("GET /many"), Up("GET /after", "b.test")})}});

  // The small cases once more, byte by byte: the outcome must not depend on how the bytes
  // arrive.
  const std::size_t whole = cases.size();
  for (std::size_t i = 0; i < whole; ++i) {
    if (!cases[i].cuts.empty() || cases[i].tls || cases[i].bytes.size() > 400) continue;
    Case split = cases[i];
    split.name += "ByteByByte";
    split.cuts = EveryByte(1, split.bytes.size());
    cases.push_back(std::move(split));
  }
  return cases;
}

// gtest prints a case by its name.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string Describe(const std::vector<int>& statuses, bool closed,
                     const std::vector<std::string>& upstream) {
  std::ostringstream text;
  text << "statuses [";
  for (const int status : statuses)
    text << " " << status;
  text << " ], " << (closed ? "closed" : "open") << ", upstream [";
  for (const auto& line : upstream)
    text << " \"" << line << "\"";
  text << " ]";
  return text.str();
}

// One data plane for the whole table: two sites (a.test allows WebSockets, b.test does not) in
// front of one recording upstream.
class HostileRequests : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    upstream_ = std::make_unique<RawUpstream>();
    worker_ = std::make_unique<ProxyHarness>();
    worker_->Apply({{.hosts = {"a.test"},
                     .destinations = {upstream_->Address()},
                     .features = models::SiteFeatures::EnableWebSockets},
                    {.hosts = {"b.test"}, .destinations = {upstream_->Address()}}});
  }
  static void TearDownTestSuite() {
    worker_.reset();
    upstream_.reset();
  }

  static std::unique_ptr<RawUpstream> upstream_;
  static std::unique_ptr<ProxyHarness> worker_;
};

std::unique_ptr<RawUpstream> HostileRequests::upstream_;
std::unique_ptr<ProxyHarness> HostileRequests::worker_;

TEST_P(HostileRequests, ClientAndUpstreamSeeWhatTheyShould) {
  const Case& c = GetParam();
  upstream_->Clear();
  upstream_->SetScript(c.script);

  std::size_t expected_responses = 0;
  for (const Outcome& outcome : c.outcomes)
    expected_responses = std::max(expected_responses, outcome.statuses.size());
  RawConnection::Received received;
  {
    RawConnection client(c.tls ? worker_->HttpsPort() : worker_->HttpPort(),
                         c.tls ? std::optional<std::string>("a.test") : std::nullopt);
    client.Send(c.bytes, c.cuts);
    received = client.Read(
        [&](std::string_view bytes) {
          return raw_http::ResponseStatuses(bytes, false).size() >= expected_responses;
        },
        400ms, 10s);
  }
  const std::vector<int> statuses = raw_http::ResponseStatuses(received.bytes, received.closed);
  const std::vector<std::string> upstream = upstream_->Summary();
  // The bytes as sent, and each request with its chunked framing removed (a body may arrive in
  // chunks of any size).
  const std::string raw = upstream_->Raw();
  std::string decoded;
  for (const UpstreamRequest& request : upstream_->Requests())
    decoded += request.head + request.body + request.trailers;
  upstream_->SetScript({});

  const bool matched = std::any_of(c.outcomes.begin(), c.outcomes.end(), [&](const Outcome& o) {
    return o.statuses == statuses && (!o.closed || *o.closed == received.closed) &&
           o.upstream == upstream;
  });
  std::string expected;
  for (const Outcome& o : c.outcomes)
    expected += "\n  " + Describe(o.statuses, o.closed.value_or(received.closed), o.upstream);
  EXPECT_TRUE(matched) << "got: " << Describe(statuses, received.closed, upstream)
                       << "\nexpected one of:" << expected
                       << "\nresponse bytes: " << received.bytes.substr(0, 300);
  for (const std::string& part : c.never_upstream) {
    EXPECT_FALSE(raw_http::ContainsIgnoreCase(raw, part) ||
                 raw_http::ContainsIgnoreCase(decoded, part))
        << "reached the upstream: " << part;
  }
  for (const std::string& part : c.always_upstream)
    EXPECT_TRUE(raw_http::ContainsIgnoreCase(decoded, part))
        << "did not reach the upstream: " << part.substr(0, 60);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileRequests, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return param.param.name;
                         });

// Two clients on one I/O thread, each sending a head larger than a read buffer block for its
// own site, their pieces interleaved: each request reaches the upstream with its own Host and
// its own Cookie, and each client reads only its own answer.
TEST(HostileRequestsOneThread, TwoClientsNeverSeeEachOthersBytes) {
  RawUpstream upstream;
  ProxyHarness worker(1);
  worker.Apply({{.hosts = {"a.test"}, .destinations = {upstream.Address()}},
                {.hosts = {"b.test"}, .destinations = {upstream.Address()}}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    upstream.Clear();
    const std::string a = CookieRequest("/a", 12 * 1024, "a.test", 'a');
    const std::string b = CookieRequest("/b", 12 * 1024, "b.test", 'b');
    RawConnection client_a(worker.HttpPort());
    RawConnection client_b(worker.HttpPort());
    std::size_t sent = 0;
    for (const std::size_t end :
         {std::size_t{300}, kBufferBlock - 100, kBufferBlock + 100, a.size()}) {
      ASSERT_TRUE(client_a.Send(std::string_view(a).substr(sent, end - sent)));
      std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(client_b.Send(std::string_view(b).substr(sent, end - sent)));
      std::this_thread::sleep_for(5ms);
      sent = end;
    }
    const auto one_response = [](std::string_view bytes) {
      return !raw_http::ResponseStatuses(bytes, false).empty();
    };
    const auto answer_a = client_a.Read(one_response, 100ms, 10s);
    const auto answer_b = client_b.Read(one_response, 100ms, 10s);
    EXPECT_EQ(raw_http::ResponseStatuses(answer_a.bytes, answer_a.closed), std::vector<int>{200})
        << (answer_a.closed ? "closed" : "open");
    EXPECT_EQ(raw_http::ResponseStatuses(answer_b.bytes, answer_b.closed), std::vector<int>{200})
        << (answer_b.closed ? "closed" : "open");
    EXPECT_NE(answer_a.bytes.find("GET /a HTTP/1.1 host=a.test"), std::string::npos);
    EXPECT_NE(answer_b.bytes.find("GET /b HTTP/1.1 host=b.test"), std::string::npos);

    const std::vector<UpstreamRequest> requests = upstream.Requests();
    ASSERT_EQ(requests.size(), 2u) << upstream.Raw().substr(0, 300);
    for (const UpstreamRequest& request : requests) {
      const std::string own = request.line.starts_with("GET /a ") ? "a" : "b";
      EXPECT_EQ(request.line, "GET /" + own + " HTTP/1.1");
      EXPECT_EQ(request.host, own + ".test");
      EXPECT_EQ(raw_http::FieldValue(request.head, "Cookie"),
                "session=" + std::string(12 * 1024, own[0]));
    }
  }
}

}  // namespace
}  // namespace tallwick::testing
