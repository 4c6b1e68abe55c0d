/*
 * Checks WorkerHostMatcher's static helpers. The normalizers trim ASCII and Unicode white space
 * and trailing dots, lowercase non-ASCII letters too, keep any port, and return nullopt when
 * nothing is left. NormalizeHostView returns a view into its input unless the text needs a copy,
 * which it then writes to the caller's storage. FindMatch and FindValue normalize the host and try
 * an exact key before a one-level wildcard, over any type offering Contains or Find.
 */
#include "worker/state/worker_host_matcher.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tallwick::worker::state {
namespace {

// This is the smallest key set FindMatch accepts; the transparent std::less<> lets Contains search
// with a string_view without building a string.
struct KeySet {
  std::set<std::string, std::less<>> keys;
  bool Contains(std::string_view k) const { return keys.find(k) != keys.end(); }
};

TEST(WorkerHostMatcher, NormalizeHost) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  };
  // Trimming strips spaces and dots together from the end, so "a.b. ." gives "a.b", and ". ."
  // leaves nothing and yields nullopt.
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
    // Both normalizers must agree on every case.
    EXPECT_EQ(WorkerHostMatcher::NormalizeHost(c.in), c.out) << c.in.value_or("<none>");
    std::string storage;
    EXPECT_EQ(WorkerHostMatcher::NormalizeHostView(c.in, storage), c.out)
        << c.in.value_or("<none>");
  }
}

TEST(WorkerHostMatcher, NormalizeHostViewCopiesOnlyWhatLoweringChanges) {
  struct Case {
    std::string_view in;
    bool copied;
  };
  // Names longer than a short string's inline room, so that a copy would take the heap.
  for (const Case& c : {Case{"shop.example-with-a-long-name.com", false},
                        Case{"  shop.example-with-a-long-name.com.  ", false},
                        Case{"shop.example-with-a-long-name.com:8443", false},
                        Case{"Shop.example-with-a-long-name.com", true},
                        Case{"bücher.example-with-a-long-name.com", true}}) {
    std::string storage;
    // Each case uses a name long enough that a copy would go to the heap.
    const auto view = WorkerHostMatcher::NormalizeHostView(c.in, storage);
    ASSERT_TRUE(view.has_value()) << c.in;
    // A view that points inside the input means trimming only narrowed it, with nothing copied.
    const bool inside_input =
        view->data() >= c.in.data() && view->data() < c.in.data() + c.in.size();
    EXPECT_EQ(inside_input, !c.copied) << c.in;
    // The storage is written only when a copy was made; a non-ASCII name is copied even when it is
    // already lowercase.
    EXPECT_EQ(storage.empty(), !c.copied) << c.in;
  }
}

TEST(WorkerHostMatcher, ExactBeforeOneLevelWildcard) {
  const KeySet map{{"a.b.c", "*.b.c", "single", "*.c"}};
  struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string> key;
  };
  // "z.b.c" becomes "*.b.c" and matches, while "x.a.b.c" would need "*.a.b.c" and does not climb
  // further. A literal "*.b.c" host, a host with a port, and ".b.c" all find nothing.
  for (const Case& c :
       {Case{"A.B.C", "a.b.c"}, Case{"z.b.c", "*.b.c"}, Case{"Z.B.C.", "*.b.c"},
        Case{"b.c", std::nullopt}, Case{"x.a.b.c", std::nullopt}, Case{"*.b.c", std::nullopt},
        Case{"single", "single"}, Case{"single.", "single"}, Case{"other", std::nullopt},
        Case{"a.b.c:8443", std::nullopt}, Case{".b.c", std::nullopt},
        Case{std::nullopt, std::nullopt}}) {
    EXPECT_EQ(WorkerHostMatcher::FindMatch(c.host, map), c.key) << c.host.value_or("<none>");
  }
  // The value lookup takes the same key.
  struct ValueMap {
    std::map<std::string, int, std::less<>> values;
    // FindValue needs a Find that returns a pointer to the value, or null when the key is absent.
    const int* Find(std::string_view k) const {
      const auto it = values.find(k);
      return it == values.end() ? nullptr : &it->second;
    }
  };
  const ValueMap values{{{"a.b.c", 1}, {"*.b.c", 2}, {"single", 3}, {"*.c", 4}}};
  for (const auto& [host, expected] : {std::pair<std::string_view, int>{"A.B.C", 1},
                                       {"z.b.c.", 2},
                                       {"single", 3},
                                       {"b.c", 0},
                                       {"x.a.b.c", 0}}) {
    // The lookup follows the same order as FindMatch and returns null where FindMatch gives
    // nullopt, which the test counts as 0.
    const int* const value = WorkerHostMatcher::FindValue(host, values);
    EXPECT_EQ(value == nullptr ? 0 : *value, expected) << host;
  }
  // A wildcard over a single label never serves anything.
  EXPECT_EQ(WorkerHostMatcher::FindMatch(std::string_view("b.c"), KeySet{{"*.c"}}), std::nullopt);
}

}  // namespace
}  // namespace tallwick::worker::state
