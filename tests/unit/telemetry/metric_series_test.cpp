/*
 * Tests MetricSeriesTable directly. Get maps a tag set to one series whatever the tag order, and
 * matches tags by value rather than by address. It keeps value types apart and sends tag sets past
 * the table's limit to an overflow series, and BucketOf places values in histogram buckets.
 * Several cases repeat a lookup on one thread to check that a remembered last series never answers
 * for other tags, for another table, or for a destroyed table at the same address.
 */
#include "platform/telemetry/metric_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallwick::platform::telemetry {
namespace {

// Compares addresses against every series the table lists, to tell whether series belongs to
// table.
bool Owns(const MetricSeriesTable& table, const MetricSeries& series) {
  const std::vector<const MetricSeries*> all = table.Series();
  return std::find(all.begin(), all.end(), &series) != all.end();
}

// Each case looks a tag set up twice in a row on one thread (the second lookup is the one a
// thread's memory of its last series could get wrong) and says whether both name one series.
struct LookupCase {
  const char* name;
  std::vector<Tag> first;
  std::vector<Tag> second;
  bool same_series;
};

// Each case gets a fresh table with a limit of 100 and no bounds, so two distinct tag sets both
// get real series rather than overflow.
TEST(MetricSeriesTable, ARepeatedLookupFindsTheSeriesOfExactlyTheGivenTags) {
  // Equality must come from content: runtime_key and get_text live at other addresses than the
  // literals.
  const std::string runtime_key = "method";  // the same text as the literal, another address
  const std::string get_text = "GET";
  // 0.0 and -0.0 are expected to name one series, while 1 and 1.0 and true and 1 must stay apart.
  const std::vector<LookupCase> cases = {
      {"same tags",
       {{"method", "GET"}, {"status", 200}},
       {{"method", "GET"}, {"status", 200}},
       true},
      {"other order",
       {{"method", "GET"}, {"status", 200}},
       {{"status", 200}, {"method", "GET"}},
       true},
      {"key given at run time", {{"method", "GET"}}, {{runtime_key, get_text}}, true},
      {"other text of the same length", {{"method", "GET"}}, {{"method", "PUT"}}, false},
      {"other number",
       {{"method", "GET"}, {"status", 200}},
       {{"method", "GET"}, {"status", 404}},
       false},
      {"other value type", {{"v", 1}}, {{"v", 1.0}}, false},
      {"text against number", {{"v", "1"}}, {{"v", 1}}, false},
      {"bool against number", {{"v", true}}, {{"v", 1}}, false},
      {"negative zero", {{"v", 0.0}}, {{"v", -0.0}}, true},
      {"fewer tags", {{"method", "GET"}, {"status", 200}}, {{"method", "GET"}}, false},
      {"more tags", {{"method", "GET"}}, {{"method", "GET"}, {"status", 200}}, false},
      {"other key, same value", {{"a", "x"}}, {{"b", "x"}}, false},
      {"keys swapped between values", {{"a", "x"}, {"b", "y"}}, {{"a", "y"}, {"b", "x"}}, false},
      {"no tags", {}, {}, true},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    MetricSeriesTable table(100, {});
    MetricSeries& first = table.Get(c.first);
    first.AddInt64(1);
    MetricSeries& second = table.Get(c.second);
    second.AddInt64(1);
    EXPECT_EQ(&first == &second, c.same_series);
    EXPECT_EQ(table.Series().size(), c.same_series ? 1u : 2u);
    // Looked up once more after the other: still the series of its own tags.
    EXPECT_EQ(&table.Get(c.first), &first);
  }
}

TEST(MetricSeriesTable, TextsThatDifferInAnyOneByteAreDifferentSeries) {
  // 24 base texts plus one variant per byte (1+…+24 = 300) make 324 series, far below the 10000
  // limit.
  MetricSeriesTable table(10000, {});
  for (std::size_t length = 1; length <= 24; ++length) {
    const std::string text(length, 'a');
    const std::string copy = text;  // equal text at another address
    MetricSeries& series = table.Get(std::vector<Tag>{{"k", text}});
    EXPECT_EQ(&table.Get(std::vector<Tag>{{"k", copy}}), &series) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = text;
      other[at] = 'b';
      EXPECT_NE(&table.Get(std::vector<Tag>{{"k", other}}), &series) << length << " " << at;
      // Looking up copy right after a different text must still return the base series.
      EXPECT_EQ(&table.Get(std::vector<Tag>{{"k", copy}}), &series) << length << " " << at;
    }
  }
}

TEST(MetricSeriesTable, AValueGoesToTheBucketItsBoundCloses) {
  // Few bounds (scanned) and many (searched): bucket i holds (bounds[i-1], bounds[i]].
  for (const std::size_t count :
       {std::size_t{3}, std::size_t{16}, std::size_t{17}, std::size_t{40}}) {
    std::vector<double> bounds;
    for (std::size_t i = 0; i < count; ++i)
      bounds.push_back(static_cast<double>(10 * (i + 1)));
    // Only BucketOf is used here, so a series limit of 1 does not matter.
    const MetricSeriesTable table(1, bounds);
    // With bounds 10, 20, …, -5 and 10 land in bucket 0, 10.5 in bucket 1, and anything above the
    // last bound lands in bucket count.
    const struct {
      double value;
      std::size_t bucket;
    } cases[] = {
        {-5, 0},
        {0, 0},
        {10, 0},
        {10.5, 1},
        {20, 1},
        {bounds.back() - 1, count - 1},
        {bounds.back(), count - 1},
        {bounds.back() + 1, count},
        {std::numeric_limits<double>::infinity(), count},
    };
    for (const auto& c : cases)
      EXPECT_EQ(table.BucketOf(c.value), c.bucket) << count << " bounds, value " << c.value;
  }
}

TEST(MetricSeriesTable, TablesUsedInTurnOnOneThreadKeepTheirOwnSeries) {
  // More tables than a thread remembers, so some share a place in its memory.
  std::vector<std::unique_ptr<MetricSeriesTable>> tables;
  // Table i gets i added in each of 3 rounds, so its sum must be 3i. This also shows that no
  // lookup reached another table's series.
  for (int i = 0; i < 40; ++i)
    tables.push_back(std::make_unique<MetricSeriesTable>(100, std::vector<double>{}));
  const std::vector<Tag> tags = {{"method", "GET"}, {"status", 200}};
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < tables.size(); ++i)
      tables[i]->Get(tags).AddInt64(static_cast<std::int64_t>(i));
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    MetricSeries& series = tables[i]->Get(tags);
    EXPECT_TRUE(Owns(*tables[i], series)) << i;
    EXPECT_EQ(series.Int64Sum(), 3 * static_cast<std::int64_t>(i)) << i;
  }
}

// optional reuses its storage, and the assert requires the new table to sit at the old address.
// The new table must still hand out a fresh series with sum 0, not the old 5.
TEST(MetricSeriesTable, ATableMadeWhereADestroyedOneWasStartsEmpty) {
  std::optional<MetricSeriesTable> table;
  const std::vector<Tag> tags = {{"route", "/"}};
  table.emplace(100, std::vector<double>{});
  const MetricSeriesTable* first_address = &*table;
  table->Get(tags).AddInt64(5);
  table.reset();

  table.emplace(100, std::vector<double>{});
  ASSERT_EQ(&*table, first_address);
  MetricSeries& series = table->Get(tags);
  EXPECT_TRUE(Owns(*table, series));
  EXPECT_EQ(series.Int64Sum(), 0);
}

TEST(MetricSeriesTable, SeriesBeyondTheLimitGoToOverflowWhileKnownOnesAreStillFound) {
  // With a limit of 1, a takes the only series and b goes to overflow. The alternating lookups
  // then check that each keeps its own answer.
  MetricSeriesTable table(1, {});
  const std::vector<Tag> a = {{"path", "/a"}};
  const std::vector<Tag> b = {{"path", "/b"}};
  MetricSeries& first = table.Get(a);
  MetricSeries& overflow = table.Get(b);
  ASSERT_NE(&first, &overflow);
  EXPECT_EQ(overflow.Tags(), (std::vector<StoredTag>{{"otel.metric.overflow", true}}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(&table.Get(a), &first);
    EXPECT_EQ(&table.Get(b), &overflow);
  }
}

TEST(MetricSeriesTable, ManyTagsInAnyOrderNameOneSeries) {
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i)
    keys.push_back("key" + std::to_string(i));
  std::vector<Tag> forward;
  for (const std::string& key : keys)
    forward.push_back({key, static_cast<std::int64_t>(key.size())});
  std::vector<Tag> backward(forward.rbegin(), forward.rend());

  MetricSeriesTable table(100, {});
  MetricSeries& series = table.Get(forward);
  EXPECT_EQ(&table.Get(backward), &series);
  EXPECT_EQ(&table.Get(forward), &series);
  // Stored tags are sorted, so key0 comes first even though backward began with key11.
  EXPECT_EQ(series.Tags().front().key, "key0");
  EXPECT_EQ(table.Series().size(), 1u);
}

}  // namespace
}  // namespace tallwick::platform::telemetry
