/*
 * Checks how the proxy rewrites header fields between client and destination: the request fields
 * built for the upstream, the trailers copied in each direction, the response fields passed back
 * to the client, and the URI joined from a destination address and the client's target. Each case
 * builds a request with Request, runs it through ForUpstream or one of the filter functions, and
 * compares the result flattened by Join. Field order, the case of names and duplicates are
 * therefore part of every expectation. Peer supplies the connection that X-Forwarded-For and
 * X-Forwarded-Proto are taken from.
 */
#include "platform/proxy/forwarded_headers.h"

#include <gtest/gtest.h>

#include "platform/proxy/upstream_uri.h"

namespace tallwick::platform::proxy {
namespace {

// Writes one "Name: value" line per field in iteration order, so comparing with a literal checks
// order, case and repeats at once. An empty set gives an empty string.
std::string Join(const http::HttpHeaders& fields) {
  std::string text;
  for (const auto& [name, value] : fields)
    text += name + ": " + value + "\n";
  return text;
}

// Method, scheme and authority are fixed, and that authority is what every expected
// X-Forwarded-Host shows. Fields are added in the given order, repeats included.
http::HttpRequest Request(std::vector<std::pair<std::string, std::string>> fields) {
  http::HttpRequest request;
  request.method = "GET";
  request.scheme = "https";
  request.authority = "app.example:8443";
  for (auto& [name, value] : fields)
    request.headers.Add(name, value);
  return request;
}

// The upstream request's fields, built into storage that held the previous request's.
http::HttpHeaders ForUpstream(const http::HttpRequest& request, const http::ConnectionInfo& peer,
                              const ForwardedHeaderOptions& options) {
  // The output starts with a leftover field, and no expected string contains X-Previous, so
  // BuildUpstreamRequestHeaders must replace the contents of out rather than append to them.
  http::HttpHeaders out{{"X-Previous", "request"}};
  BuildUpstreamRequestHeaders(request, peer, options, out);
  return out;
}

// tls defaults to true, which is why most expectations carry X-Forwarded-Proto: https.
http::ConnectionInfo Peer(std::string address, bool tls = true) {
  http::ConnectionInfo info;
  info.remote_address = std::move(address);
  info.is_tls = tls;
  return info;
}

TEST(ForwardedHeaders, RequestFieldsForTheDestination) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> in;
    bool keep_host;
    std::string expected;
  };
  // In every case the three X-Forwarded-* fields follow the copied fields, and X-Forwarded-For
  // ends with the peer's address. Earlier For values are joined with ", " ahead of it, while
  // client-sent Proto, Host and Prefix are dropped.
  const std::vector<Case> cases = {
      {"plain request, client's Host kept",
       {{"Host", "app.example:8443"}, {"Accept", "*/*"}},
       true,
       "Host: app.example:8443\nAccept: */*\nX-Forwarded-For: 192.0.2.1\n"
       "X-Forwarded-Proto: https\nX-Forwarded-Host: app.example:8443\n"},
      {"Host left to the client when not kept",
       {{"Host", "app.example:8443"}},
       false,
       "X-Forwarded-For: 192.0.2.1\nX-Forwarded-Proto: https\nX-Forwarded-Host: "
       "app.example:8443\n"},
      {"hop-by-hop fields and the fields Connection names are dropped",
       {{"Connection", "keep-alive, X-Private"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Connection", "keep-alive"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"},
        {"HTTP2-Settings", "AAA"},
        {"X-Private", "secret"},
        {"Content-Length", "5"},
        {"X-Kept", "1"}},
       false,
       "X-Kept: 1\nX-Forwarded-For: 192.0.2.1\nX-Forwarded-Proto: https\n"
       "X-Forwarded-Host: app.example:8443\n"},
      {"TE is kept only as trailers",
       {{"TE", "trailers"}, {"te", "gzip"}},
       false,
       "TE: trailers\nX-Forwarded-For: 192.0.2.1\nX-Forwarded-Proto: https\n"
       "X-Forwarded-Host: app.example:8443\n"},
      {"earlier X-Forwarded-For values are kept, the others replaced",
       {{"X-Forwarded-For", "203.0.113.5"},
        {"x-forwarded-for", "198.51.100.2, 10.0.0.1"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "evil.example"},
        {"X-Forwarded-Prefix", "/admin"}},
       false,
       "X-Forwarded-For: 203.0.113.5, 198.51.100.2, 10.0.0.1, 192.0.2.1\n"
       "X-Forwarded-Proto: https\nX-Forwarded-Host: app.example:8443\n"},
  };
  for (const Case& c : cases) {
    ForwardedHeaderOptions options;
    // Only keep_original_host differs between the first two cases, and with it false the client's
    // Host is absent from the result.
    options.keep_original_host = c.keep_host;
    EXPECT_EQ(Join(ForUpstream(Request(c.in), Peer("192.0.2.1"), options)), c.expected) << c.name;
  }
}

// Only a WebSocket handshake goes on as an upgrade; any other Upgrade (h2c, or a handshake the
// server did not find valid) is removed and the request goes on as an ordinary one.
TEST(ForwardedHeaders, OnlyWebSocketHandshakesKeepTheirUpgrade) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> in;
    bool websocket;
    std::string expected;
  };
  // The peer is an IPv6 address, and the expectation shows it written bare, without brackets or a
  // port.
  const std::string forwarded =
      "X-Forwarded-For: 2001:db8::1\nX-Forwarded-Proto: https\n"
      "X-Forwarded-Host: app.example:8443\n";
  // In the websocket case Connection and Upgrade leave their input positions and are appended
  // after the kept fields, with Connection lower-cased. In the h2c case HTTP2-Settings goes too,
  // because Connection names it.
  const std::vector<Case> cases = {
      {"websocket",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}},
       true,
       "Sec-WebSocket-Key: k\nConnection: upgrade\nUpgrade: websocket\n" + forwarded},
      {"h2c",
       {{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"}, {"HTTP2-Settings", "AAA"}},
       false,
       forwarded},
      {"websocket handshake without a key",
       {{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}},
       false,
       "Sec-WebSocket-Version: 13\n" + forwarded},
  };
  for (const Case& c : cases) {
    http::HttpRequest request = Request(c.in);
    // is_upgrade is set in all three cases, so is_websocket alone decides whether the upgrade
    // survives. The third case carries websocket fields but is not a valid handshake, so only its
    // version field remains.
    request.is_upgrade = true;
    request.is_websocket = c.websocket;
    EXPECT_EQ(Join(ForUpstream(request, Peer("2001:db8::1"), ForwardedHeaderOptions{})), c.expected)
        << c.name;
  }
}

// X-Forwarded-Proto says what the connection is, whatever the request claims (an HTTP/2 client
// writes its own :scheme).
TEST(ForwardedHeaders, TheForwardedProtoComesFromTheConnection) {
  // Six combinations: whatever scheme the request claims, even an unknown one, the proto follows
  // only the peer's tls flag.
  for (const bool tls : {true, false}) {
    for (const char* claimed : {"https", "http", "gopher"}) {
      http::HttpRequest request = Request({});
      request.scheme = claimed;
      const http::HttpHeaders fields =
          ForUpstream(request, Peer("192.0.2.1", tls), ForwardedHeaderOptions{});
      // A substring search keeps this check about the proto field only, leaving the rest of the
      // output unchecked.
      EXPECT_NE(Join(fields).find(std::string("X-Forwarded-Proto: ") + (tls ? "https" : "http")),
                std::string::npos)
          << claimed << " tls=" << tls;
    }
  }
}

// Trailers lose the same fields in both directions: hop-by-hop ones, those a Connection field
// names, the framing and routing ones and the X-Forwarded-* set.
TEST(ForwardedHeaders, TrailersAreFilteredTheSameWayInBothDirections) {
  // One list feeds both directions, so the only difference between the two results comes from the
  // request head.
  const http::HttpHeaders trailers = {{"grpc-status", "0"},
                                      {"X-Forwarded-For", "203.0.113.9"},
                                      {"X-Forwarded-Proto", "https"},
                                      {"x-forwarded-host", "evil.example"},
                                      {"X-Forwarded-Prefix", "/admin"},
                                      {"Connection", "X-Trailer-Hop"},
                                      {"X-Trailer-Hop", "1"},
                                      {"X-Head-Hop", "1"},
                                      {"Keep-Alive", "timeout=5"},
                                      {"Transfer-Encoding", "chunked"},
                                      {"Content-Length", "5"},
                                      {"Host", "other.example"},
                                      {"Trailer", "grpc-status"},
                                      {"TE", "trailers"},
                                      {"Upgrade", "h2c"},
                                      {"X-Checksum", "abc"}};

  // The request's own Connection names X-Head-Hop, so the upstream trailers drop it along with
  // X-Trailer-Hop, which the trailers' Connection names. Of sixteen fields only grpc-status and
  // X-Checksum remain, in input order.
  http::HttpRequest request = Request({{"Connection", "X-Head-Hop"}});
  EXPECT_EQ(Join(BuildUpstreamRequestTrailers(request, trailers)),
            "grpc-status: 0\nX-Checksum: abc\n");

  // CopyUpstreamTrailers is given no request head, so only the trailers' own Connection counts.
  // X-Head-Hop reaches the client while X-Trailer-Hop does not.
  http::HttpHeaders to_client;
  CopyUpstreamTrailers(trailers, to_client);
  EXPECT_EQ(Join(to_client), "grpc-status: 0\nX-Head-Hop: 1\nX-Checksum: abc\n");
}

TEST(ForwardedHeaders, ResponseFieldsForTheClient) {
  // Two Connection fields that differ in case each name a hop field, and both named fields go. The
  // repeated Set-Cookie fields stay as separate entries in their order.
  http::HttpHeaders out = {{"Connection", "close, X-Hop"}, {"X-Hop", "1"},
                           {"Keep-Alive", "timeout=5"},    {"Transfer-Encoding", "chunked"},
                           {"Upgrade", "websocket"},       {"Content-Type", "text/plain"},
                           {"Set-Cookie", "a=1"},          {"Set-Cookie", "b=2"},
                           {"connection", "x-other-hop"},  {"X-Other-Hop", "2"}};
  // With status 200 the Connection and Upgrade fields are removed along with the other hop-by-hop
  // ones.
  FilterUpstreamResponseHeaders(200, out);
  EXPECT_EQ(Join(out), "Content-Type: text/plain\nSet-Cookie: a=1\nSet-Cookie: b=2\n");

  http::HttpHeaders switching = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  // With 101 the Upgrade and Connection fields survive with their values unchanged, so the client
  // can finish the switch. Get finds them by a lower-case name.
  FilterUpstreamResponseHeaders(101, switching);
  EXPECT_EQ(switching.Get("upgrade"), "websocket");
  EXPECT_EQ(switching.Get("connection"), "Upgrade");
}

TEST(UpstreamUri, JoinsTheDestinationAndTheClientsTarget) {
  struct Case {
    std::string destination;
    std::string target;
    std::string expected;
  };
  // The destination's path stays as a prefix, with one slash at the join, and the target's path,
  // query and percent-escapes follow untouched: base path /base with target / gives /base/. An
  // asterisk target becomes /. An absolute-form target loses its own scheme and authority and
  // keeps its path and query, with / supplied when it has no path.
  for (const Case& c : std::vector<Case>{
           {"http://10.0.0.1:8080", "/a/b?x=%2F", "http://10.0.0.1:8080/a/b?x=%2F"},
           {"http://10.0.0.1:8080/", "/a", "http://10.0.0.1:8080/a"},
           {"https://origin.example/base/", "/a?q", "https://origin.example/base/a?q"},
           {"https://origin.example/base", "/", "https://origin.example/base/"},
           {"http://[2001:db8::2]:81", "*", "http://[2001:db8::2]:81/"},
           {"http://o.example", "http://app.example/x?y", "http://o.example/x?y"},
           {"http://o.example", "http://app.example?y=1", "http://o.example/?y=1"},
           {"http://o.example", "http://app.example", "http://o.example/"},
       }) {
    EXPECT_EQ(UpstreamUri(c.destination, c.target), c.expected) << c.destination << c.target;
  }
}

}  // namespace
}  // namespace tallwick::platform::proxy
