#include "worker/state/worker_host_matcher.h"

#include <gtest/gtest.h>

#include <set>

namespace tallwick::worker::state {
namespace {

struct KeySet {
  std::set<std::string, std::less<>> keys;
  bool Contains(std::string_view k) const { return keys.find(k) != keys.end(); }
};

TEST(WorkerHostMatcher, NormalizeHost) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  };
  for (const Case& c :
       {Case{"  A.B.C.  ", "a.b.c"}, Case{"a.b.c...", "a.b.c"}, Case{"", std::nullopt},
        Case{"   ", std::nullopt}, Case{"...", std::nullopt}, Case{std::nullopt, std::nullopt},
        Case{"Shop.Example.COM:8443", "shop.example.com:8443"}, Case{"*.X.Y", "*.x.y"},
        Case{"BÜCHER.Example", "bücher.example"}, Case{"a.b. .", "a.b"}, Case{"a\t.", "a"},
        Case{". .", std::nullopt},
        // Unicode white space: no-break space alone, em space and ideographic space around.
        Case{"\xC2\xA0", std::nullopt},
        Case{"\xE2\x80\x83"
             "A.B\xE3\x80\x80",
             "a.b"}}) {
    EXPECT_EQ(WorkerHostMatcher::NormalizeHost(c.in), c.out) << c.in.value_or("<none>");
  }
}

TEST(WorkerHostMatcher, ExactBeforeOneLevelWildcard) {
  const KeySet map{{"a.b.c", "*.b.c", "single", "*.c"}};
  struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string> key;
  };
  for (const Case& c :
       {Case{"A.B.C", "a.b.c"}, Case{"z.b.c", "*.b.c"}, Case{"Z.B.C.", "*.b.c"},
        Case{"b.c", std::nullopt}, Case{"x.a.b.c", std::nullopt}, Case{"*.b.c", std::nullopt},
        Case{"single", "single"}, Case{"single.", "single"}, Case{"other", std::nullopt},
        Case{"a.b.c:8443", std::nullopt}, Case{".b.c", std::nullopt},
        Case{std::nullopt, std::nullopt}}) {
    EXPECT_EQ(WorkerHostMatcher::FindMatch(c.host, map), c.key) << c.host.value_or("<none>");
  }
  // A wildcard over a single label never serves anything.
  EXPECT_EQ(WorkerHostMatcher::FindMatch(std::string_view("b.c"), KeySet{{"*.c"}}), std::nullopt);
}

}  // namespace
}  // namespace tallwick::worker::state
