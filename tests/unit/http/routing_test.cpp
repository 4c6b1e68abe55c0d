// Route templates, host patterns and the router's precedence.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/core/errors.h"
#include "platform/http/server/routing/endpoint_data_source.h"
#include "platform/http/server/routing/endpoint_table.h"
#include "platform/http/server/routing/request_pipeline_builder.h"
#include "platform/http/server/routing/route_template.h"
#include "platform/http/server/routing/router.h"

namespace tallwick::platform::http {
namespace {

// Literal segments match without regard to case, and one trailing slash is tolerated. A {name}
// parameter needs exactly one non-empty segment. "{*rest}" and "{**catch-all}" take the remainder,
// which may be empty, and keep a trailing slash ("a/b/"). A template without a leading slash still
// matches "/api/...".
TEST(RouteTemplate, MatchesPathsAndCapturesValues) {
  const struct {
    const char* route;
    const char* path;
    bool matches;
    RouteValues values;
  } cases[] = {
      {"/", "/", true, {}},
      {"/", "/a", false, {}},
      {"/hello", "/hello", true, {}},
      {"/hello", "/HELLO", true, {}},
      {"/hello", "/hello/", true, {}},
      {"/hello", "/hello/x", false, {}},
      {"/hello", "/hell", false, {}},
      {"/orders/{id}", "/orders/42", true, {{"id", "42"}}},
      {"/orders/{id}", "/orders/", false, {}},
      {"/orders/{id}", "/orders//x", false, {}},
      {"/orders/{id}/lines/{line}", "/Orders/7/LINES/3", true, {{"id", "7"}, {"line", "3"}}},
      {"/.well-known/acme-challenge/{token}",
       "/.well-known/acme-challenge/abc-DEF_1",
       true,
       {{"token", "abc-DEF_1"}}},
      {"/.well-known/acme-challenge/{token}", "/.well-known/acme-challenge/a/b", false, {}},
      {"/{**catch-all}", "/", true, {{"catch-all", ""}}},
      {"/{**catch-all}", "/a/b/c", true, {{"catch-all", "a/b/c"}}},
      {"/files/{*rest}", "/files", true, {{"rest", ""}}},
      {"/files/{*rest}", "/files/", true, {{"rest", ""}}},
      {"/files/{*rest}", "/files/a/b/", true, {{"rest", "a/b/"}}},
      {"/files/{*rest}", "/filesx/a", false, {}},
      {"api/{version}/{**rest}", "/api/v1/x/y", true, {{"version", "v1"}, {"rest", "x/y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " vs " + c.path);
    const RouteTemplate route = RouteTemplate::Parse(c.route);
    RouteValues values;
    EXPECT_EQ(route.Match(c.path, &values), c.matches);
    // Captured values are compared only for cases expected to match.
    if (c.matches) {
      EXPECT_EQ(values, c.values);
    }
  }
}

// The rejected templates cover an empty segment, a parameter with no name, a catch-all followed by
// more segments, names that differ only in case, a parameter mixed with literal text in a segment,
// and a '/' or '?' inside a name.
TEST(RouteTemplate, RejectsMalformedTemplates) {
  for (const char* route : {"/a//b", "//", "/{}", "/{**}", "/{*rest}/more", "/{id}/{ID}", "/a{id}",
                            "/{id}b", "/{a/b}", "/{na?me}"}) {
    SCOPED_TRACE(route);
    EXPECT_THROW(RouteTemplate::Parse(route), ArgumentError);
  }
}

// Comparison ignores case, and trailing dots on the pattern are dropped. "*." stands for exactly
// one non-empty leading label: "a.b.example.com", ".example.com" and "example.com" all fail. A
// wildcard anywhere but at the front is rejected at parse time.
TEST(HostPattern, MatchesExactNamesAndOneLevelWildcards) {
  const struct {
    const char* pattern;
    const char* host;
    bool matches;
  } cases[] = {
      {"www.example.com", "www.example.com", true},   {"www.example.com", "WWW.Example.COM", true},
      {"WWW.EXAMPLE.COM", "www.example.com", true},   {"www.example.com", "example.com", false},
      {"*.example.com", "a.example.com", true},       {"*.example.com", "A.EXAMPLE.com", true},
      {"*.example.com", "example.com", false},        {"*.example.com", "a.b.example.com", false},
      {"*.example.com", ".example.com", false},       {"*.example.com", "aexample.com", false},
      {"www.example.com..", "www.example.com", true}, {"*.example.com.", "a.example.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.host);
    EXPECT_EQ(HostPattern::Parse(c.pattern).Matches(c.host), c.matches);
  }
  for (const char* bad : {"", "*.", "a.*.com", "*", "..", "*..."}) {
    EXPECT_THROW(HostPattern::Parse(bad), ArgumentError) << bad;
  }
}

// The port is removed first and then trailing dots, so "example.com..:8443" gives "example.com".
// Colons inside an IPv6 literal's brackets are not taken for a port.
TEST(HostPattern, AuthorityLosesItsPortAndTrailingDots) {
  EXPECT_EQ(HostOfAuthority("example.com:8443"), "example.com");
  EXPECT_EQ(HostOfAuthority("example.com."), "example.com");
  EXPECT_EQ(HostOfAuthority("example.com..:8443"), "example.com");
  EXPECT_EQ(HostOfAuthority("[::1]:443"), "[::1]");
  EXPECT_EQ(HostOfAuthority("[::1]"), "[::1]");
  EXPECT_EQ(HostOfAuthority("example.com"), "example.com");
}

// Empty methods or hosts lift that condition. Lower order wins, so -1 beats the default 0.
struct EndpointSpec {
  const char* name;
  const char* route;
  std::vector<std::string> methods = {};
  std::vector<std::string> hosts = {};
  int order = 0;
};

// Every endpoint shares one handler that finishes at once, because only which endpoint is selected
// is tested.
EndpointList MakeEndpoints(const std::vector<EndpointSpec>& specs) {
  const auto handler =
      MakeRequestHandler([](HttpContext&) -> boost::asio::awaitable<void> { co_return; });
  EndpointList endpoints;
  for (const EndpointSpec& spec : specs) {
    Endpoint::Definition definition;
    definition.display_name = spec.name;
    definition.route = spec.route;
    definition.methods = spec.methods;
    definition.hosts = spec.hosts;
    definition.order = spec.order;
    definition.handler = handler;
    endpoints.push_back(Endpoint::Create(std::move(definition)));
  }
  return endpoints;
}

// Precedence runs in this sequence: lower order, then a more specific template (literal over
// parameter over catch-all), then earlier registration. A host condition adds no specificity: for
// "a.example.com/page", proxy-any and site-a share a template and proxy-any was registered first.
TEST(EndpointTable, SelectsByOrderThenSpecificityThenRegistration) {
  const EndpointTable table(MakeEndpoints({
      {"proxy-any", "/{**catch-all}"},
      {"acme", "/.well-known/acme-challenge/{token}", {"GET"}},
      {"api-param", "/api/{version}/items"},
      {"api-literal", "/api/v1/items"},
      {"api-catch-all", "/api/{**rest}"},
      {"site-a", "/{**catch-all}", {}, {"a.example.com"}},
      {"site-wild", "/{**catch-all}", {}, {"*.example.com"}},
      {"site-a-post", "/submit", {"POST"}, {"a.example.com"}},
      {"low-order", "/{**catch-all}", {}, {"ordered.test"}, -1},
      {"ordered-literal", "/exact", {}, {"ordered.test"}},
      {"first-registered", "/twins"},
      {"second-registered", "/twins"},
  }));
  const struct {
    const char* method;
    const char* host;
    const char* path;
    const char* expected;  // nullptr: no endpoint
  } cases[] = {
      {"GET", "x.test", "/anything", "proxy-any"},
      {"GET", "x.test", "/.well-known/acme-challenge/tok", "acme"},
      {"POST", "x.test", "/.well-known/acme-challenge/tok", "proxy-any"},   // method filters
      {"GET", "a.example.com", "/.well-known/acme-challenge/tok", "acme"},  // literal beats
      {"GET", "x.test", "/api/v1/items", "api-literal"},
      {"GET", "x.test", "/api/v2/items", "api-param"},
      {"GET", "x.test", "/api/v2/other", "api-catch-all"},
      {"GET", "a.example.com", "/page", "proxy-any"},  // same template: registered first wins
      {"POST", "A.Example.com:8443", "/submit", "site-a-post"},
      {"GET", "a.example.com", "/submit", "proxy-any"},
      {"GET", "ordered.test", "/exact", "low-order"},  // order beats specificity
      {"GET", "x.test", "/twins", "first-registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.host + c.path);
    RouteValues values;
    // Hosts arrive with ports and in mixed case, as in "A.Example.com:8443", and still match
    // "a.example.com".
    const Endpoint* endpoint = table.Match(c.method, c.host, c.path, &values);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->DisplayName(), c.expected);
  }
}

// For b.example.com both site-wild and site-b-get fit with the same template, so registration
// order decides. An endpoint whose method or host condition fails is skipped, and when none is
// left Match returns nullptr; an empty host matches no host condition.
TEST(EndpointTable, HostConditionsLimitWhichEndpointsApply) {
  const EndpointTable table(MakeEndpoints({
      {"site-a", "/{**catch-all}", {}, {"a.example.com"}},
      {"site-wild", "/{**catch-all}", {}, {"*.example.com"}},
      {"site-b-get", "/{**catch-all}", {"GET"}, {"b.example.com", "c.example.net"}},
  }));
  const struct {
    const char* method;
    const char* host;
    const char* expected;
  } cases[] = {
      {"GET", "a.example.com", "site-a"},
      {"GET", "z.example.com", "site-wild"},
      {"GET", "b.example.com", "site-wild"},  // both fit; the wildcard registered first
      {"GET", "c.example.net:80", "site-b-get"},
      {"PUT", "c.example.net", nullptr},
      {"GET", "example.com", nullptr},
      {"GET", "x.a.example.com", nullptr},
      {"GET", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.host);
    const Endpoint* endpoint = table.Match(c.method, c.host, "/x");
    if (c.expected == nullptr) {
      EXPECT_EQ(endpoint, nullptr);
    } else {
      ASSERT_NE(endpoint, nullptr);
      EXPECT_EQ(endpoint->DisplayName(), c.expected);
    }
  }
}

// The router combines a static source with one that can publish new sets. CurrentTable hands out a
// shared snapshot, so a table taken earlier keeps answering with the set it was compiled from.
TEST(Router, FollowsPublishedSetsWhileEarlierSelectionsStayUsable) {
  auto source = std::make_shared<DynamicEndpointDataSource>(MakeEndpoints({{"v1", "/x"}}));
  auto extra = std::make_shared<StaticEndpointDataSource>(MakeEndpoints({{"static", "/s"}}));
  const Router router(std::make_shared<CompositeEndpointDataSource>(
      std::vector<std::shared_ptr<EndpointDataSource>>{extra, source}));
  const auto first = router.CurrentTable();
  ASSERT_EQ(first->Match("GET", "h", "/x")->DisplayName(), "v1");
  source->Publish(MakeEndpoints({{"v2", "/x"}}));
  const auto second = router.CurrentTable();
  EXPECT_EQ(second->Match("GET", "h", "/x")->DisplayName(), "v2");
  EXPECT_EQ(second->Match("GET", "h", "/s")->DisplayName(), "static");
  // The table taken before the change still answers with the old set.
  EXPECT_EQ(first->Match("GET", "h", "/x")->DisplayName(), "v1");
  // While no new set is published, the same compiled table object is returned.
  EXPECT_EQ(router.CurrentTable(), second);  // compiled once per version
}

}  // namespace
}  // namespace tallwick::platform::http
