/*
 * Tests RequestHeadBuilder: fields go in one at a time through AddField, then Finish fills an
 * HttpRequest and returns a verdict. Fixed tests check how pseudo-headers map to request members,
 * how the connection decides the scheme, how host stands in for :authority, and how cookie fields
 * are joined. A parameterised suite pairs field lists with their verdicts. The last test checks
 * the two tiers of the size limit: a deferred 431 and an immediate refusal.
 */
#include "platform/http/server/http2/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tallwick::platform::http::http2 {
namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// AddField's result is ignored here, so every field is offered even after one is refused. The
// defaults are a 32 KiB limit and a TLS connection.
RequestHeadVerdict Build(const FieldList& fields, HttpRequest& request,
                         std::size_t limit = 32 * 1024, bool tls = true) {
  RequestHeadBuilder builder(limit);
  for (const auto& [name, value] : fields)
    builder.AddField(name, value);
  return builder.Finish(request, tls);
}

// Gives the four pseudo-headers with the path passed in unchanged.
FieldList Get(std::string path) {
  return {{":method", "GET"},
          {":scheme", "https"},
          {":authority", "example.com"},
          {":path", std::move(path)}};
}

TEST(RequestHeadBuilder, MapsPseudoHeadersAndFields) {
  // The path decodes %20 to a space and drops the "./" segment. The query is split off and keeps
  // its leading "?", and raw_target keeps the target exactly as sent.
  FieldList fields = Get("/a%20b/./c?x=1&y");
  fields.emplace_back("content-length", "42");
  fields.emplace_back("accept", "*/*");
  HttpRequest request;
  ASSERT_EQ(Build(fields, request), RequestHeadVerdict::kAccepted);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.scheme, "https");
  EXPECT_EQ(request.authority, "example.com");
  EXPECT_EQ(request.path, "/a b/c");
  EXPECT_EQ(request.query, "?x=1&y");
  EXPECT_EQ(request.raw_target, "/a%20b/./c?x=1&y");
  EXPECT_EQ(request.version, HttpVersion::Http2);
  EXPECT_EQ(request.content_length, 42);
  EXPECT_FALSE(request.is_upgrade);
  EXPECT_FALSE(request.is_websocket);
  // The two remaining fields are content-length and accept.
  ASSERT_EQ(request.headers.Size(), 2u);  // no pseudo-headers
  EXPECT_EQ(request.headers.Get("accept"), "*/*");
}

// Any valid :scheme is accepted, but the request's scheme is the connection's.
TEST(RequestHeadBuilder, TheSchemeIsTheConnections) {
  // The builder accepts any well-formed scheme, even "gopher". The request's scheme follows the
  // tls argument alone, so all six combinations expect https or http from the connection.
  for (const bool tls : {true, false}) {
    for (const char* claimed : {"https", "http", "gopher"}) {
      HttpRequest request;
      ASSERT_EQ(
          Build({{":method", "GET"}, {":scheme", claimed}, {":authority", "a"}, {":path", "/"}},
                request, 32 * 1024, tls),
          RequestHeadVerdict::kAccepted)
          << claimed;
      EXPECT_EQ(request.scheme, tls ? "https" : "http") << claimed;
    }
  }
}

// With no :authority, host supplies the authority and also stays in headers. With no
// content-length field, content_length stays empty.
TEST(RequestHeadBuilder, TakesTheAuthorityFromHostWhenAbsent) {
  HttpRequest request;
  ASSERT_EQ(
      Build({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "h.test:8080"}},
            request),
      RequestHeadVerdict::kAccepted);
  EXPECT_EQ(request.authority, "h.test:8080");
  EXPECT_EQ(request.headers.Get("host"), "h.test:8080");
  EXPECT_FALSE(request.content_length.has_value());
}

// Both cookie fields are joined with "; " at the first cookie's position, and x-other keeps its
// place after it.
TEST(RequestHeadBuilder, JoinsSplitCookieFields) {
  FieldList fields = Get("/");
  fields.emplace_back("cookie", "a=1");
  fields.emplace_back("x-other", "v");
  fields.emplace_back("cookie", "b=2");
  HttpRequest request;
  ASSERT_EQ(Build(fields, request), RequestHeadVerdict::kAccepted);
  ASSERT_EQ(request.headers.Size(), 2u);
  EXPECT_EQ(request.headers.Fields()[0], (HttpHeaders::Field{"cookie", "a=1; b=2"}));
  EXPECT_EQ(request.headers.Fields()[1], (HttpHeaders::Field{"x-other", "v"}));
}

// name becomes the test name through the lambda at the end of the instantiation.
struct VerdictCase {
  const char* name;
  FieldList fields;
  RequestHeadVerdict verdict;
};

class RequestHeadVerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(RequestHeadVerdictTest, Decides) {
  HttpRequest request;
  EXPECT_EQ(Build(GetParam().fields, request), GetParam().verdict);
}

// SameHostAndAuthority shows that host and :authority are compared without regard to case. CONNECT
// without :scheme or :path gets kNotImplemented rather than kMalformed.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestHeadVerdictTest,
    ::testing::Values(
        VerdictCase{
            "OptionsAsterisk",
            {{":method", "OPTIONS"}, {":scheme", "https"}, {":authority", "a"}, {":path", "*"}},
            RequestHeadVerdict::kAccepted},
        VerdictCase{"SameHostAndAuthority",
                    {{":method", "GET"},
                     {":scheme", "https"},
                     {":authority", "A.example"},
                     {":path", "/"},
                     {"host", "a.example"}},
                    RequestHeadVerdict::kAccepted},
        VerdictCase{"HostDiffersFromAuthority",
                    {{":method", "GET"},
                     {":scheme", "https"},
                     {":authority", "a.example"},
                     {":path", "/"},
                     {"host", "b.example"}},
                    RequestHeadVerdict::kMalformed},
        VerdictCase{"AsteriskForGet",
                    {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "*"}},
                    RequestHeadVerdict::kMalformed},
        VerdictCase{"AbsoluteFormPath",
                    {{":method", "GET"},
                     {":scheme", "https"},
                     {":authority", "a"},
                     {":path", "http://a/x"}},
                    RequestHeadVerdict::kMalformed},
        VerdictCase{
            "SpaceInPath",
            {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/a b"}},
            RequestHeadVerdict::kMalformed},
        VerdictCase{
            "MalformedEscapeInPath",
            {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/%zz"}},
            RequestHeadVerdict::kMalformed},
        VerdictCase{
            "FragmentInPath",
            {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/a#f"}},
            RequestHeadVerdict::kMalformed},
        VerdictCase{
            "MethodNotAToken",
            {{":method", "GE T"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}},
            RequestHeadVerdict::kMalformed},
        VerdictCase{"BadScheme",
                    {{":method", "GET"}, {":scheme", "1http"}, {":authority", "a"}, {":path", "/"}},
                    RequestHeadVerdict::kMalformed},
        VerdictCase{
            "UserinfoInAuthority",
            {{":method", "GET"}, {":scheme", "https"}, {":authority", "user@a"}, {":path", "/"}},
            RequestHeadVerdict::kMalformed},
        VerdictCase{"NegativeContentLength",
                    {{":method", "GET"},
                     {":scheme", "https"},
                     {":authority", "a"},
                     {":path", "/"},
                     {"content-length", "-1"}},
                    RequestHeadVerdict::kMalformed},
        VerdictCase{"Connect",
                    {{":method", "CONNECT"}, {":authority", "a:443"}},
                    RequestHeadVerdict::kNotImplemented}),
    [](const ::testing::TestParamInfo<VerdictCase>& param_info) { return param_info.param.name; });

TEST(RequestHeadBuilder, HeaderListOverTheLimitIsAnswered431AndFarOverItIsAbuse) {
  RequestHeadBuilder builder(200);
  for (const auto& [name, value] : Get("/"))
    ASSERT_TRUE(builder.AddField(name, value));
  // 4 pseudo-headers use 4 * 32 + 56 = 184 bytes; the next field crosses the limit.
  EXPECT_TRUE(builder.AddField("x-a", std::string(100, 'v')));
  HttpRequest request;
  // A crossing this small is still accepted by AddField, and the 431 verdict comes only from
  // Finish.
  EXPECT_EQ(builder.Finish(request, true), RequestHeadVerdict::kHeadersTooLarge);

  // Each field adds at least 101 bytes of name and value, so 1000 of them go far past 200 bytes.
  // The test expects AddField to refuse one before that, which ends the loop.
  RequestHeadBuilder abused(200);
  bool accepted = true;
  for (int i = 0; i < 1000 && accepted; ++i)
    accepted = abused.AddField("x", std::string(100, 'v'));
  EXPECT_FALSE(accepted);
}

}  // namespace
}  // namespace tallwick::platform::http::http2
