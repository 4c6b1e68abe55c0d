/*
 * Tests for the request-target parser and its helpers. ParseRequestTarget splits an origin or
 * http/https absolute target into path, query and authority. It percent-decodes the path and
 * removes dot segments, but leaves an encoded slash encoded. It rejects bad escapes, fragments,
 * NUL, whitespace and control bytes, and accepts '*' only for OPTIONS. RawPathSegments returns the
 * undecoded segments that survive dot removal, and PercentDecode decodes each escape exactly once.
 */
#include "platform/http/common/request_target.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tallwick::platform::http {
namespace {

// A trailing ".." keeps the slash ("/a/b/.." gives "/a/"), and ".." above the root stops at "/".
// The authority keeps its case and port, and an absolute target with no path gets "/".
TEST(RequestTarget, SplitsDecodesAndNormalises) {
  const struct {
    const char* target;
    const char* path;
    const char* query;
    const char* authority;
  } cases[] = {
      {"/", "/", "", ""},
      {"/a/b?x=1&y", "/a/b", "?x=1&y", ""},
      {"/a%20b/%41", "/a b/A", "", ""},
      {"/a%2Fb/%2fc", "/a%2Fb/%2fc", "", ""},  // an encoded slash never splits a segment
      {"/a/./b/../c", "/a/c", "", ""},
      {"/a/%2e%2e/b", "/b", "", ""},  // decoded dots are dot segments too
      {"/../../etc", "/etc", "", ""},
      {"/a/b/..", "/a/", "", ""},
      {"/a?q=/../x", "/a", "?q=/../x", ""},
      {"/?", "/", "?", ""},
      {"http://Example.com:8080/p?q", "/p", "?q", "Example.com:8080"},
      {"HTTPS://example.com", "/", "", "example.com"},
      {"http://example.com?q", "/", "?q", "example.com"},
      // No fragment on the wire: "#" in the query is data.
      {"/a?q=1#x", "/a", "?q=1#x", ""},
      {"/a?#", "/a", "?#", ""},
      {"http://example.com/p?q#f?g", "/p", "?q#f?g", "example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RequestTarget target;
    ASSERT_TRUE(ParseRequestTarget(c.target, "GET", target));
    EXPECT_EQ(target.path, c.path);
    EXPECT_EQ(target.query, c.query);
    EXPECT_EQ(target.authority, c.authority);
  }
}

TEST(RequestTarget, RefusesWhatIsNotAnOriginOrAbsoluteTarget) {
  for (const char* target : {"", "a/b", "*", "/a%", "/a%2", "/a%zz", "/a%00b", "/a#frag", "/a#b?c",
                             "/#", "http://h#x/", "http://h/a#b?c", "ftp://x/", "http://",
                             "http:///x", "http://user@host/", "example.com:443"}) {
    SCOPED_TRACE(target);
    RequestTarget parsed;
    EXPECT_FALSE(ParseRequestTarget(target, "GET", parsed));
  }
  // A space, a control byte or DEL never reaches what is written upstream, wherever it stands.
  using namespace std::string_view_literals;
  for (const std::string_view target :
       {"/a b"sv, "/a?b c"sv, "/a\tb"sv, "/a\x7f"sv, "/a\0b"sv, "/a?x\r\nX-Injected: 1"sv,
        "http://a b/"sv, "http://a\0/"sv}) {
    SCOPED_TRACE(testing::PrintToString(target));
    RequestTarget parsed;
    EXPECT_FALSE(ParseRequestTarget(target, "GET", parsed));
  }
  // The same "*" refused for GET above is accepted for OPTIONS, with "*" as the path.
  RequestTarget asterisk;
  ASSERT_TRUE(ParseRequestTarget("*", "OPTIONS", asterisk));
  EXPECT_EQ(asterisk.path, "*");
}

// The raw segments line up with the decoded path: decoding each once, with "/" written back as
// "%2F" as the path keeps it, gives the decoded path segment by segment.
TEST(RequestTarget, RawSegmentsAreTheOnesTheDecodedPathCameFrom) {
  // Example: "/a/b/.." gives raw {"a", ""}. Joining each segment behind a "/" gives "/a/", the
  // parsed path.
  const struct {
    const char* target;
    std::vector<std::string_view> raw;
  } cases[] = {
      {"/", {""}},
      {"/a/b?x=/y", {"a", "b"}},
      {"/a%2Fb/%252F", {"a%2Fb", "%252F"}},  // "%2F" in the decoded path, both
      {"/a/./b/../c", {"a", "c"}},
      {"/a/%2e%2E/b", {"b"}},
      {"/../../etc", {"etc"}},
      {"/a/b/..", {"a", ""}},
      {"/a/b/.", {"a", "b", ""}},
      {"/a//../b", {"a", "b"}},
      {"/a//b/", {"a", "", "b", ""}},
      {"/.well-known/x/../acme-challenge/t%3F%23", {".well-known", "acme-challenge", "t%3F%23"}},
      {"http://h.example/p/q?r", {"p", "q"}},
      {"http://h.example?r", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(RawPathSegments(c.target), c.raw);
    RequestTarget parsed;
    ASSERT_TRUE(ParseRequestTarget(c.target, "GET", parsed));
    std::string joined;
    // "a%2Fb" decodes to "a/b" and is written back as "a%2Fb". "%252F" decodes once to "%2F",
    // which has no slash, so "/a%2Fb/%2F" matches the parsed path.
    for (const std::string_view segment : RawPathSegments(c.target)) {
      std::string decoded = PercentDecode(segment).value();
      for (std::size_t at = decoded.find('/'); at != std::string::npos; at = decoded.find('/', at))
        decoded.replace(at, 1, "%2F");
      joined += "/" + decoded;
    }
    EXPECT_EQ(joined, parsed.path);
  }
  // A target that fails to parse yields an empty list rather than a partial one.
  EXPECT_TRUE(RawPathSegments("/a#b").empty());
  EXPECT_TRUE(RawPathSegments("/a%zz").empty());
  EXPECT_TRUE(RawPathSegments("*").empty());
}

TEST(RequestTarget, PercentDecodeDecodesEveryEscapeOnce) {
  // "%252F" becomes "%2F" and not "/", because decoding is one pass. "+" stays "+", since this is
  // not form decoding.
  EXPECT_EQ(PercentDecode("a%2Fb%252F%3f%23%C3%A9+"), "a/b%2F?#\xC3\xA9+");
  EXPECT_EQ(PercentDecode(""), "");
  for (const char* invalid : {"%", "%2", "%zz", "a%00"}) {
    EXPECT_FALSE(PercentDecode(invalid).has_value()) << invalid;
  }
}

}  // namespace
}  // namespace tallwick::platform::http
