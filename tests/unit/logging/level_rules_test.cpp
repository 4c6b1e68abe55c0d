/*
 * Checks two pure parts of level configuration: parsing a level from text, and choosing a
 * category's minimum level from a general rule list and a per-sink rule list. The parse table
 * fixes which spellings are accepted. The resolver table fixes the matching order: a matching sink
 * rule replaces the general rules, and the longest case-insensitive prefix among matching keys
 * wins. "Default" matches every category, the later of two equal keys wins, and with no match at
 * all the result is Information.
 */
#include "platform/logging/level_rules.h"

#include <gtest/gtest.h>

namespace tallwick::platform::logging {
namespace {

// Full names match in any case and with surrounding spaces trimmed, so " Warning " parses, while
// the short forms "Info" and "Warn" are refused. A digit picks the level in the order listed, so
// "3" is Warning. "7" lies beyond None and yields nullopt, as does the empty string.
TEST(LogLevelTest, ParsesNamesInAnyCaseAndNumbers) {
  const std::pair<const char*, std::optional<LogLevel>> cases[] = {
      {"Trace", LogLevel::Trace},
      {"debug", LogLevel::Debug},
      {"INFORMATION", LogLevel::Information},
      {" Warning ", LogLevel::Warning},
      {"error", LogLevel::Error},
      {"Critical", LogLevel::Critical},
      {"none", LogLevel::None},
      {"3", LogLevel::Warning},
      {"Info", std::nullopt},
      {"Warn", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(TryParseLogLevel(text), expected) << text;
  // The full name is what ToString gives back, the same spelling the parser accepts.
  EXPECT_EQ(ToString(LogLevel::Information), "Information");
}

// The table's prefix keys "Tallwick", "Tallwick.Worker" and "Tallwick.Worker.Host" are all leading
// parts of this name.
constexpr std::string_view kResolver = "Tallwick.Worker.Host.WorkerBootstrapResolver";

// One table row: description is printed on failure, general and sink are the two rule lists, and
// category is the name being resolved.
struct RuleCase {
  const char* description;
  LogLevelRules general;
  LogLevelRules sink;
  std::string_view category;
  LogLevel expected;
};

class ResolveMinimumLevelTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ResolveMinimumLevelTest, PicksTheBestRule) {
  const auto& c = GetParam();
  EXPECT_EQ(ResolveMinimumLevel(c.general, c.sink, c.category), c.expected) << c.description;
}

// Worked cases. With "Tallwick.Worker.Host", "Tallwick" and "Tallwick.Worker" in that order, the
// longest key gives Trace. "Tallwick.Work" still matches because segments are not required.
// "DefaultThings" gets Default's Error, since Default is a catch-all rather than a text prefix. In
// the sink case, the sink's "Tallwick" gives Warning even though the general list holds the longer
// "Tallwick.Worker.Host".
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveMinimumLevelTest,
    ::testing::Values(
        RuleCase{"no rules: Information", {}, {}, kResolver, LogLevel::Information},
        RuleCase{
            "Default applies", {{"Default", LogLevel::Warning}}, {}, kResolver, LogLevel::Warning},
        RuleCase{
            "Default in any case", {{"default", LogLevel::Error}}, {}, kResolver, LogLevel::Error},
        RuleCase{"Default is no prefix",
                 {{"Default", LogLevel::Error}},
                 {},
                 "DefaultThings",
                 LogLevel::Error},
        RuleCase{"a prefix beats Default",
                 {{"Default", LogLevel::Warning}, {"Tallwick.Worker", LogLevel::Debug}},
                 {},
                 kResolver,
                 LogLevel::Debug},
        RuleCase{"the longest prefix wins whatever the order",
                 {{"Tallwick.Worker.Host", LogLevel::Trace},
                  {"Tallwick", LogLevel::Error},
                  {"Tallwick.Worker", LogLevel::Warning}},
                 {},
                 kResolver,
                 LogLevel::Trace},
        RuleCase{"prefixes compare without case",
                 {{"tallwick.worker.HOST", LogLevel::Critical}},
                 {},
                 kResolver,
                 LogLevel::Critical},
        RuleCase{"a plain prefix, not whole segments",
                 {{"Tallwick.Work", LogLevel::Error}},
                 {},
                 kResolver,
                 LogLevel::Error},
        RuleCase{"an unrelated prefix does not match",
                 {{"Tallwick.Worker.Sync", LogLevel::Error}},
                 {},
                 kResolver,
                 LogLevel::Information},
        RuleCase{"None turns a category off",
                 {{"Default", LogLevel::Information}, {"Tallwick.Worker.Host", LogLevel::None}},
                 {},
                 kResolver,
                 LogLevel::None},
        RuleCase{"of two equal keys the later wins",
                 {{"Tallwick", LogLevel::Error}, {"tallwick", LogLevel::Debug}},
                 {},
                 kResolver,
                 LogLevel::Debug},
        RuleCase{"a matching sink rule replaces the general ones",
                 {{"Tallwick.Worker.Host", LogLevel::Trace}},
                 {{"Tallwick", LogLevel::Warning}},
                 kResolver,
                 LogLevel::Warning},
        RuleCase{"a sink's own Default counts as a match",
                 {{"Tallwick.Worker.Host", LogLevel::Trace}},
                 {{"Default", LogLevel::Error}},
                 kResolver,
                 LogLevel::Error},
        RuleCase{"a sink rule that does not match leaves the general rules",
                 {{"Default", LogLevel::Debug}},
                 {{"System.Net.Http", LogLevel::Warning}},
                 kResolver,
                 LogLevel::Debug}));

}  // namespace
}  // namespace tallwick::platform::logging
