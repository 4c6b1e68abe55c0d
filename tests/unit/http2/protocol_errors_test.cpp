// Malformed and abusive input: connection errors end the connection with GOAWAY, stream errors
// reset only their stream, requests the server refuses get a status of their own.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "raw_h2.h"
#include "test_support.h"

namespace tallwick::platform::http::http2::testing {
namespace {

using ::tallwick::testing::ServerFixture;

namespace asio = boost::asio;

// Reads the whole request body and answers with its length in decimal, so a request with no body
// gets "0" and the body "abc" gets "3".
asio::awaitable<void> EchoLength(HttpContext& context) {
  const std::string body = co_await ReadAllAsync(context);
  co_await RespondAsync(context, std::to_string(body.size()));
}

// A complete GET with the four pseudo-headers and nothing else; the tests add to it or break it.
RawFields Request(std::string path = "/") {
  return {{":method", "GET"}, {":scheme", "http"}, {":authority", "a.test"}, {":path", path}};
}

// Encodes through the connection's own HPACK encoder, so calls must come in the order the frames
// are sent. The default flags make a whole request with no body.
std::string Headers(RawConnection& connection, std::uint32_t stream_id, const RawFields& fields,
                    std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM) {
  return Frame(NGHTTP2_HEADERS, flags, stream_id, connection.Encoder().Encode(fields));
}

// input gets the connection only for its encoder; goaway is the error code the server's GOAWAY
// must carry.
struct ConnectionErrorCase {
  const char* name;
  std::function<std::string(RawConnection&)> input;
  std::uint32_t goaway;
};

class Http2ConnectionErrorTest : public ::testing::TestWithParam<ConnectionErrorCase> {};

// All frames up to the close are read, so a GOAWAY sent before it has been seen by the time the
// code is checked.
TEST_P(Http2ConnectionErrorTest, EndsTheConnectionWithGoAway) {
  ServerFixture server(PriorKnowledge(), &EchoLength);
  RawConnection connection(server.Port());
  connection.Send(GetParam().input(connection));
  ASSERT_TRUE(connection.ReadUntilClosed());
  EXPECT_EQ(connection.GoAwayCode(), GetParam().goaway);
  EXPECT_TRUE(server.WaitForConnectionsToEnd());
}

// The first cases break framing rules: DATA belongs to a stream, client streams have odd ids, and
// 16386 bytes is over the 16384-byte default maximum frame size.
INSTANTIATE_TEST_SUITE_P(
    Frames, Http2ConnectionErrorTest,
    ::testing::Values(
        ConnectionErrorCase{"DataOnStreamZero",
                            [](RawConnection&) { return Frame(NGHTTP2_DATA, 0, 0, "x"); },
                            NGHTTP2_PROTOCOL_ERROR},
        ConnectionErrorCase{"HeadersOnAnEvenStream",
                            [](RawConnection& c) { return Headers(c, 2, Request()); },
                            NGHTTP2_PROTOCOL_ERROR},
        ConnectionErrorCase{
            "FrameLargerThanMaxFrameSize",
            [](RawConnection&) { return Frame(NGHTTP2_SETTINGS, 0, 0, std::string(16386, '\0')); },
            NGHTTP2_FRAME_SIZE_ERROR},
        ConnectionErrorCase{"UndecodableHeaderBlock",
                            [](RawConnection&) {
                              // A block the server's HPACK decoder cannot decode is a connection
                              // error, since decoder state is shared by every stream.
                              return Frame(NGHTTP2_HEADERS,
                                           NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                                           "\xff\xff\xff\xff\xff");
                            },
                            NGHTTP2_COMPRESSION_ERROR},
        ConnectionErrorCase{"ZeroWindowIncrement",
                            [](RawConnection&) { return WindowUpdateFrame(0, 0); },
                            NGHTTP2_PROTOCOL_ERROR},
        ConnectionErrorCase{"ConnectionWindowOverflow",
                            [](RawConnection&) { return WindowUpdateFrame(0, 0x7fffffff); },
                            NGHTTP2_FLOW_CONTROL_ERROR},
        ConnectionErrorCase{
            "InitialWindowTooLarge",
            [](RawConnection&) {
              // Window values may not exceed 2^31-1: this setting is one past it, and the
              // increment above pushes the connection window past it.
              return SettingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x80000000u}});
            },
            NGHTTP2_FLOW_CONTROL_ERROR},
        ConnectionErrorCase{"InvalidEnablePush",
                            [](RawConnection&) {
                              // ENABLE_PUSH may only be 0 or 1.
                              return SettingsFrame({{NGHTTP2_SETTINGS_ENABLE_PUSH, 2}});
                            },
                            NGHTTP2_PROTOCOL_ERROR},
        ConnectionErrorCase{"ShortPing",
                            [](RawConnection&) { return Frame(NGHTTP2_PING, 0, 0, "1234567"); },
                            NGHTTP2_FRAME_SIZE_ERROR},
        ConnectionErrorCase{"ContinuationWithoutHeaders",
                            [](RawConnection& c) {
                              // No header block is open on stream 1, so there is nothing for the
                              // CONTINUATION to continue.
                              return Frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1,
                                           c.Encoder().Encode(Request()));
                            },
                            NGHTTP2_PROTOCOL_ERROR},
        ConnectionErrorCase{"FrameInsideAHeaderBlock",
                            [](RawConnection& c) {
                              // HEADERS without END_HEADERS: only a CONTINUATION on stream 1 may
                              // follow, so the PING breaks the block.
                              return Headers(c, 1, Request(), NGHTTP2_FLAG_END_STREAM) +
                                     PingFrame("12345678");
                            },
                            NGHTTP2_PROTOCOL_ERROR},
        ConnectionErrorCase{
            "ContinuationFlood",
            [](RawConnection& c) {
              // A header block that never ends: 100 CONTINUATION frames, none with END_HEADERS,
              // each adding a field. The server is expected to give up with ENHANCE_YOUR_CALM
              // rather than keep collecting.
              std::string out = Headers(c, 1, Request(), NGHTTP2_FLAG_END_STREAM);
              for (int i = 0; i < 100; ++i) {
                out += Frame(NGHTTP2_CONTINUATION, 0, 1, c.Encoder().Encode({{"x-flood", "v"}}));
              }
              return out;
            },
            NGHTTP2_ENHANCE_YOUR_CALM},
        ConnectionErrorCase{"EmptyDataFlood",
                            [](RawConnection& c) {
                              // END_HEADERS without END_STREAM leaves stream 1 open for DATA; the
                              // 1000 empty frames that follow carry no bytes, so flow control
                              // never stops them.
                              std::string out = Headers(c, 1, Request(), NGHTTP2_FLAG_END_HEADERS);
                              for (int i = 0; i < 1000; ++i)
                                out += Frame(NGHTTP2_DATA, 0, 1, "");
                              return out;
                            },
                            NGHTTP2_ENHANCE_YOUR_CALM}),
    [](const ::testing::TestParamInfo<ConnectionErrorCase>& param_info) {
      // The case name becomes the test name suffix, so names must be unique and made of letters
      // and digits.
      return param_info.param.name;
    });

// fields is sent as one complete header block on stream 1.
struct StreamErrorCase {
  const char* name;
  RawFields fields;
  std::string body;  // sent as one DATA frame ending the stream, when not empty
};

class Http2StreamErrorTest : public ::testing::TestWithParam<StreamErrorCase> {};

// The bad request must be reset with PROTOCOL_ERROR and get no response, and a later request on
// the same connection must still get 200 with no GOAWAY.
TEST_P(Http2StreamErrorTest, ResetsTheStreamAndKeepsTheConnection) {
  ServerFixture server(PriorKnowledge(), &EchoLength);
  RawConnection connection(server.Port());
  // With a body, END_STREAM moves from the HEADERS frame to the DATA frame.
  const std::uint8_t flags = GetParam().body.empty()
                                 ? NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM
                                 : NGHTTP2_FLAG_END_HEADERS;
  std::string input = Headers(connection, 1, GetParam().fields, flags);
  if (!GetParam().body.empty()) {
    input += Frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, GetParam().body);
  }
  connection.Send(input);
  ASSERT_TRUE(connection.ReadUntil([&] { return connection.ResetCode(1).has_value(); }));
  EXPECT_EQ(connection.ResetCode(1), NGHTTP2_PROTOCOL_ERROR);
  EXPECT_FALSE(connection.Status(1).has_value());

  // Stream 3 is the next odd id above 1; its block is encoded after stream 1's, keeping the shared
  // HPACK state in step.
  connection.Send(Headers(connection, 3, Request("/next")));
  ASSERT_TRUE(connection.ReadUntil([&] { return connection.Status(3).has_value(); }));
  EXPECT_EQ(connection.Status(3), 200);
  EXPECT_FALSE(connection.GoAwayCode().has_value());
}

// Appends the field after every field already there: on Request() that lands it after the
// pseudo-headers.
RawFields With(RawFields fields, std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
  return fields;
}

// Each case breaks one request rule: a missing or repeated pseudo-header, one after a regular
// field, an unknown one, upper case, connection-specific fields, a te other than trailers, a bad
// path, a host that disagrees with :authority, or a body of 3 bytes where content-length promised
// 10. Extended CONNECT is expected to be reset too.
INSTANTIATE_TEST_SUITE_P(
    Requests, Http2StreamErrorTest,
    ::testing::Values(
        StreamErrorCase{
            "MissingMethod", {{":scheme", "http"}, {":authority", "a"}, {":path", "/"}}, ""},
        StreamErrorCase{
            "MissingPath", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}}, ""},
        StreamErrorCase{
            "MissingScheme", {{":method", "GET"}, {":authority", "a"}, {":path", "/"}}, ""},
        StreamErrorCase{"NeitherAuthorityNorHost",
                        {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}},
                        ""},
        StreamErrorCase{"DuplicatePath", With(Request(), ":path", "/other"), ""},
        StreamErrorCase{"UnknownPseudoHeader", With(Request(), ":foo", "bar"), ""},
        StreamErrorCase{"PseudoHeaderAfterRegular",
                        {{":method", "GET"},
                         {":scheme", "http"},
                         {"accept", "*/*"},
                         {":authority", "a"},
                         {":path", "/"}},
                        ""},
        StreamErrorCase{"UpperCaseName", With(Request(), "X-Upper", "v"), ""},
        StreamErrorCase{"ConnectionHeader", With(Request(), "connection", "keep-alive"), ""},
        StreamErrorCase{"TransferEncoding", With(Request(), "transfer-encoding", "chunked"), ""},
        StreamErrorCase{"TeOtherThanTrailers", With(Request(), "te", "gzip"), ""},
        StreamErrorCase{"ExtendedConnect",
                        {{":method", "CONNECT"},
                         {":protocol", "websocket"},
                         {":scheme", "http"},
                         {":authority", "a"},
                         {":path", "/chat"}},
                        ""},
        StreamErrorCase{"PathWithoutLeadingSlash", Request("index.html"), ""},
        StreamErrorCase{"EncodedNulInPath", Request("/a%00b"), ""},
        StreamErrorCase{"HostDiffersFromAuthority", With(Request(), "host", "b.test"), ""},
        StreamErrorCase{
            "BodyShorterThanContentLength",
            With({{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}},
                 "content-length", "10"),
            "abc"}),
    [](const ::testing::TestParamInfo<StreamErrorCase>& param_info) {
      return param_info.param.name;
    });

TEST(Http2RefusedRequests, AnswersOversizedHeadersWith431AndConnectWith501) {
  ServerLimits limits;
  // 1024 bytes is far under the 2000-byte x-big value, so stream 1 is over the limit.
  limits.max_header_list_bytes = 1024;
  ServerFixture server(PriorKnowledge(limits), &EchoLength);
  RawConnection connection(server.Port());
  // Encoded in order: the HPACK state is shared.
  std::string input = Headers(connection, 1, With(Request(), "x-big", std::string(2000, 'b')));
  // A plain CONNECT carries only :method and :authority, so it is well formed and is refused with
  // 501 rather than reset.
  input += Headers(connection, 3, {{":method", "CONNECT"}, {":authority", "a:443"}});
  input += Headers(connection, 5, Request("/fine"));
  connection.Send(input);
  // Stream 5 getting 200 shows that both refusals were answers on their streams and left the
  // connection in use.
  ASSERT_TRUE(connection.ReadUntil(
      [&] { return connection.Status(1) && connection.Status(3) && connection.Status(5); }));
  EXPECT_EQ(connection.Status(1), 431);
  EXPECT_EQ(connection.Status(3), 501);
  EXPECT_EQ(connection.Status(5), 200);
}

TEST(Http2RefusedRequests, ClosesAConnectionThatDoesNotSpeakHttp2) {
  ServerFixture server(PriorKnowledge(), &EchoLength);
  // No preface: the bytes are an HTTP/1.1 request, which the server must end by closing the
  // connection.
  RawConnection connection(server.Port(), /*send_preface=*/false);
  connection.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(connection.ReadUntilClosed());
  EXPECT_TRUE(server.WaitForConnectionsToEnd());
}

}  // namespace
}  // namespace tallwick::platform::http::http2::testing
