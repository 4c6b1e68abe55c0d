/*
 * Checks that HttpHeaders shows only its live fields after Remove, Set and Clear, through
 * iteration, Get, Fields(), Empty, copies, moves and equality. Removed slots are reused by later
 * Adds, and the third test shows one set's storage, including a long value's buffer, being taken
 * up by the next set made on the same thread.
 */
#include "platform/http/common/http_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallwick::platform::http {
namespace {

using Fields = std::vector<HttpHeaders::Field>;

// Copies the set out through begin and end, so comparisons see exactly what iteration yields.
Fields Live(const HttpHeaders& headers) {
  return Fields(headers.begin(), headers.end());
}

TEST(HttpHeaders, RemovedAndClearedFieldsNeverShowAgain) {
  // Each step edits the fields; spare slots left by removal and Clear must stay invisible.
  HttpHeaders headers;
  headers.Add("A", "1");
  headers.Add("b", "2");
  headers.Add("C", "3");
  headers.Add("b", "4");
  // Remove matches names regardless of case and returns how many fields went: both "b" entries, so
  // 2.
  EXPECT_EQ(headers.Remove("B"), 2U);
  EXPECT_EQ(Live(headers), (Fields{{"A", "1"}, {"C", "3"}}));
  EXPECT_EQ(headers.Get("b"), std::nullopt);

  headers.Add("d", std::string(40, 'd'));  // into a spare slot
  EXPECT_EQ(Live(headers), (Fields{{"A", "1"}, {"C", "3"}, {"d", std::string(40, 'd')}}));

  // Set removes the existing "A" and appends the new field at the end rather than overwriting in
  // place, as the expected order shows.
  headers.Set("a", "5");
  EXPECT_EQ(Live(headers), (Fields{{"C", "3"}, {"d", std::string(40, 'd')}, {"a", "5"}}));

  headers.Clear();
  EXPECT_TRUE(headers.Empty());
  EXPECT_EQ(headers.Get("C"), std::nullopt);
  headers.Add("e", "6");
  EXPECT_EQ(Live(headers), (Fields{{"e", "6"}}));
  // Fields() must also report only the one live field, not the slots Clear left behind.
  EXPECT_EQ(headers.Fields().size(), 1U);
  EXPECT_EQ(headers.Get("e"), "6");
}

TEST(HttpHeaders, CopiesMovesAndEqualitySeeOnlyTheFields) {
  // Removing y and z leaves spare slots, yet equality must match a set built with x alone and
  // differ from one holding x and y.
  HttpHeaders with_spares{{"x", "1"}, {"y", "2"}, {"z", "3"}};
  with_spares.Remove("y");
  with_spares.Remove("z");
  const HttpHeaders plain{{"x", "1"}};
  EXPECT_EQ(with_spares, plain);
  EXPECT_NE(with_spares, (HttpHeaders{{"x", "1"}, {"y", "2"}}));

  const HttpHeaders copy = with_spares;
  EXPECT_EQ(Live(copy), (Fields{{"x", "1"}}));
  HttpHeaders assigned{{"old", "value"}};
  assigned = with_spares;
  EXPECT_EQ(Live(assigned), (Fields{{"x", "1"}}));

  HttpHeaders moved = std::move(with_spares);
  EXPECT_EQ(Live(moved), (Fields{{"x", "1"}}));
  EXPECT_TRUE(with_spares.Empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty
  with_spares.Add("again", "1");
  EXPECT_EQ(Live(with_spares), (Fields{{"again", "1"}}));

  HttpHeaders target{{"t", "1"}};
  target = std::move(moved);
  EXPECT_EQ(Live(target), (Fields{{"x", "1"}}));
  EXPECT_TRUE(moved.Empty());  // NOLINT(bugprone-use-after-move)
}

TEST(HttpHeaders, TheNextSetOfFieldsOnAThreadStartsFromTheStorageOfTheLast) {
  const std::string long_value(100, 'v');  // past a short string's inline room
  const HttpHeaders::Field* first_storage = nullptr;
  const char* first_value = nullptr;
  {
    HttpHeaders request;
    request.Add("user-agent", long_value);
    // Both addresses are taken before the block ends and the set is destroyed; the next set must
    // reuse the same vector storage and value buffer instead of allocating new ones.
    first_storage = request.Fields().data();
    first_value = request.Fields()[0].second.data();
  }
  HttpHeaders next;
  next.Add("user-agent", long_value);
  EXPECT_EQ(next.Fields().data(), first_storage);
  EXPECT_EQ(next.Fields()[0].second.data(), first_value);
  EXPECT_EQ(Live(next), (Fields{{"user-agent", long_value}}));
}

}  // namespace
}  // namespace tallwick::platform::http
