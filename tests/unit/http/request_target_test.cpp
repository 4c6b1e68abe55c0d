#include "platform/http/common/request_target.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tallwick::platform::http {
namespace {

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
  RequestTarget asterisk;
  ASSERT_TRUE(ParseRequestTarget("*", "OPTIONS", asterisk));
  EXPECT_EQ(asterisk.path, "*");
}

}  // namespace
}  // namespace tallwick::platform::http
