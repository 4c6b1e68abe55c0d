/*
 * These tests check absolute URI parsing and canonical printing, access to a URI's parts,
 * resolving references against a base URI, and percent-escaping of data strings.
 */
#include "platform/net/uri.h"

#include <gtest/gtest.h>

namespace tallwick::platform::net {
namespace {

// Canonicalising lowercases the scheme and host, drops the default port (443 for https, 80 for
// http), turns an empty path into "/" and removes dot segments. "%2F" stays part of its segment,
// so ".." removes the whole "a%2Fb" segment, and escapes keep their case (%7e). Relative,
// scheme-less, host-less, empty or space-containing inputs are refused.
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

// Host is returned without brackets. An http URI without an explicit port reports 80.
TEST(Uri, PartsOfTheUri) {
  const auto u = *Uri::TryCreateAbsolute("https://[2001:db8::1]:7001/base/?q=1");
  EXPECT_EQ(u.Scheme(), "https");
  EXPECT_EQ(u.Host(), "2001:db8::1");
  EXPECT_EQ(u.Port(), 7001);
  EXPECT_EQ(u.PathAndQuery(), "/base/?q=1");
  EXPECT_TRUE(u.IsHttps());
  EXPECT_EQ(Uri::TryCreateAbsolute("http://c.example")->Port(), 80);
}

// A relative reference replaces what follows the last "/" of the base path, so "/base/" keeps
// "base" while "/base" loses it. A reference starting with "/" replaces the whole path.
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
  // The base's path up to its last "/" stays, its query goes; an encoded "?" or "#" stays in the
  // path.
  const struct {
    const char* base;
    const char* resolved;
  } cases[] = {
      {"https://c.example:7001", "https://c.example:7001/.well-known/acme-challenge/t%3F%23"},
      {"https://c.example/a/b/c", "https://c.example/a/b/.well-known/acme-challenge/t%3F%23"},
      {"https://c.example/a/b/c/", "https://c.example/a/b/c/.well-known/acme-challenge/t%3F%23"},
      {"https://c.example/a/?x=1", "https://c.example/a/.well-known/acme-challenge/t%3F%23"},
  };
  // A host-only base resolves against "/". The base's query is dropped, and %3F and %23 stay
  // inside the path rather than starting a query or fragment.
  for (const auto& c : cases) {
    EXPECT_EQ(
        Uri::TryCreateAbsolute(c.base)->Resolve(".well-known/acme-challenge/t%3F%23").ToString(),
        c.resolved)
        << c.base;
  }
}

// Only letters, digits and "-._~" pass unchanged. Every other byte, including NUL, DEL and 0xFF,
// becomes '%' followed by two uppercase hex digits, one escape per byte of a multi-byte character.
// An empty input gives an empty output.
TEST(Uri, EscapeDataStringLeavesOnlyUnreservedCharacters) {
  EXPECT_EQ(EscapeDataString("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(EscapeDataString("a/b?c#d%e f+g&h=i:j@k"), "a%2Fb%3Fc%23d%25e%20f%2Bg%26h%3Di%3Aj%40k");
  EXPECT_EQ(EscapeDataString("\xC3\xA9\xE2\x82\xAC"), "%C3%A9%E2%82%AC");  // UTF-8 stays UTF-8
  EXPECT_EQ(EscapeDataString(std::string_view("\0\x7F\xFF", 3)), "%00%7F%FF");
  EXPECT_EQ(EscapeDataString(""), "");
}

}  // namespace
}  // namespace tallwick::platform::net
