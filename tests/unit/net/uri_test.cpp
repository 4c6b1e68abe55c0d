#include "platform/net/uri.h"

#include <gtest/gtest.h>

namespace tallwick::platform::net {
namespace {

TEST(Uri, AbsoluteUrisAreCanonicalised) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an absolute URI
  };
  for (const Case& c :
       {Case{"https://127.0.0.1:7001", "https://127.0.0.1:7001/"},
        Case{"HTTPS://Controller.Example:443/api/", "https://controller.example/api/"},
        Case{"http://c.example:80/a/./b/../c", "http://c.example/a/c"},
        Case{"https://[::1]:8443", "https://[::1]:8443/"},
        Case{"https://c.example/a%2Fb/../z?y=%7e", "https://c.example/z?y=%7e"},
        Case{"https://c.example/a%2Fb/c", "https://c.example/a%2Fb/c"},
        Case{"/worker/ca-chain", nullptr}, Case{"controller.example", nullptr},
        Case{"https://", nullptr}, Case{"", nullptr}, Case{"https://a b", nullptr}}) {
    const auto u = Uri::TryCreateAbsolute(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(u.has_value()) << c.in;
    } else {
      ASSERT_TRUE(u.has_value()) << c.in;
      EXPECT_EQ(u->ToString(), c.out);
    }
  }
}

TEST(Uri, PartsOfTheUri) {
  const auto u = *Uri::TryCreateAbsolute("https://[2001:db8::1]:7001/base/?q=1");
  EXPECT_EQ(u.Scheme(), "https");
  EXPECT_EQ(u.Host(), "2001:db8::1");
  EXPECT_EQ(u.Port(), 7001);
  EXPECT_EQ(u.PathAndQuery(), "/base/?q=1");
  EXPECT_TRUE(u.IsHttps());
  EXPECT_EQ(Uri::TryCreateAbsolute("http://c.example")->Port(), 80);
}

TEST(Uri, ReferencesResolveAgainstTheBase) {
  const auto with_slash = *Uri::TryCreateAbsolute("https://c.example/base/");
  const auto without_slash = *Uri::TryCreateAbsolute("https://c.example/base");
  EXPECT_EQ(with_slash.Resolve("/worker/ca-chain").ToString(), "https://c.example/worker/ca-chain");
  EXPECT_EQ(with_slash.Resolve("worker/access-log/batch").ToString(),
            "https://c.example/base/worker/access-log/batch");
  EXPECT_EQ(without_slash.Resolve("worker/access-log/batch").ToString(),
            "https://c.example/worker/access-log/batch");
  EXPECT_EQ(with_slash.Resolve(".well-known/acme-challenge/a%2Fb").ToString(),
            "https://c.example/base/.well-known/acme-challenge/a%2Fb");
}

}  // namespace
}  // namespace tallwick::platform::net
