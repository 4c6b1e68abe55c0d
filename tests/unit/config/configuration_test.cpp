/*
 * Tests for Configuration and ConfigurationSection, built from an ordered list of key/value
 * entries whose keys use ':' between levels. They cover case-insensitive lookup, later entries
 * overriding earlier ones while the first spelling names the key, when a section exists, the order
 * of children, and a section outliving the Configuration it came from.
 */
#include "platform/config/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallwick::platform::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Optional;

std::vector<std::string> ChildKeys(const std::vector<ConfigurationSection>& children) {
  std::vector<std::string> keys;
  for (const auto& child : children)
    keys.emplace_back(child.Key());
  return keys;
}

TEST(Configuration, LooksUpKeysWithoutRegardToCase) {
  const std::vector<ConfigurationEntry> entries = {{"Worker:Pool", "blue"}};
  const Configuration config(entries);
  EXPECT_THAT(config.GetValue("worker:POOL"), Optional(std::string("blue")));
  EXPECT_THAT(config.GetSection("WORKER").GetValue("pool"), Optional(std::string("blue")));
  // A key that merely starts with a stored key does not match.
  EXPECT_EQ(config.GetValue("Worker:Pools"), std::nullopt);
  // "Worker" has children but no value of its own, so GetValue gives nullopt.
  EXPECT_EQ(config.GetValue("Worker"), std::nullopt);
}

TEST(Configuration, LaterEntryOverridesAndFirstSpellingNamesTheKey) {
  const std::vector<ConfigurationEntry> entries = {
      {"Worker:Pool", "first"}, {"Worker:RegionCode", "eu"}, {"WORKER:POOL", "second"}};
  const Configuration config(entries);
  EXPECT_THAT(config.GetValue("Worker:Pool"), Optional(std::string("second")));
  EXPECT_THAT(config.GetValue("Worker:RegionCode"), Optional(std::string("eu")));
  const auto children = config.GetSection("worker").GetChildren();
  ASSERT_EQ(children.size(), 2u);
  // The path joins the spelling given to GetSection ("worker") with the key's first spelling
  // ("Pool").
  EXPECT_EQ(children[0].Path(), "worker:Pool");
  EXPECT_EQ(children[0].Key(), "Pool");
  EXPECT_THAT(children[0].Value(), Optional(std::string("second")));
}

TEST(Configuration, SectionsWithValueChildrenBothOrNeither) {
  const std::vector<ConfigurationEntry> entries = {
      {"a", "value-of-a"}, {"a:b", "value-of-b"}, {"x:y:z", "deep"}, {"empty", ""}};
  const Configuration config(entries);

  const auto a = config.GetSection("a");  // value and child
  EXPECT_TRUE(a.Exists());
  EXPECT_THAT(a.Value(), Optional(std::string("value-of-a")));
  EXPECT_THAT(ChildKeys(a.GetChildren()), ElementsAre("b"));

  const auto x = config.GetSection("x");  // children only
  EXPECT_TRUE(x.Exists());
  EXPECT_EQ(x.Value(), std::nullopt);
  EXPECT_THAT(x.GetSection("y:z").Value(), Optional(std::string("deep")));
  EXPECT_EQ(x.GetSection("y").GetSection("z").Path(), "x:y:z");

  const auto empty = config.GetSection("empty");  // an empty value still exists
  EXPECT_TRUE(empty.Exists());
  EXPECT_THAT(empty.Value(), Optional(std::string()));

  // A missing section still reports its path and last key, and any section below it is missing
  // too.
  const auto missing = config.GetSection("x:missing");  // neither
  EXPECT_FALSE(missing.Exists());
  EXPECT_EQ(missing.Value(), std::nullopt);
  EXPECT_TRUE(missing.GetChildren().empty());
  EXPECT_EQ(missing.Path(), "x:missing");
  EXPECT_EQ(missing.Key(), "missing");
  EXPECT_FALSE(missing.GetSection("below").Exists());

  EXPECT_THAT(ChildKeys(config.GetChildren()), ElementsAre("a", "empty", "x"));
}

TEST(Configuration, ChildrenOrderNumbersByValueBeforeNamesCaseAside) {
  std::vector<ConfigurationEntry> entries;
  // The keys are given out of order so that sorting shows up: numbers compare as numbers, so "10"
  // sorts after "2", and come before all names.
  for (const char* key : {"b", "10", "A", "2", "_c", "0", "-1", "1", "C"}) {
    entries.push_back({std::string("list:") + key, "v"});
  }
  const Configuration config(entries);
  // Names compare upper-cased: "A" < "b" < "C" < "_c".
  EXPECT_THAT(ChildKeys(config.GetSection("list").GetChildren()),
              ElementsAreArray({"-1", "0", "1", "2", "10", "A", "b", "C", "_c"}));
}

TEST(Configuration, SectionKeepsItsConfigurationAlive) {
  // The Configuration here is a temporary that dies at the end of the lambda. Only the returned
  // section keeps its data reachable.
  const ConfigurationSection section = [] {
    const std::vector<ConfigurationEntry> entries = {{"Worker:Pool", "kept"}};
    return Configuration(entries).GetSection("Worker");
  }();
  EXPECT_THAT(section.GetValue("Pool"), Optional(std::string("kept")));
  EXPECT_EQ(section.GetChildren().size(), 1u);
}

TEST(Configuration, EmptyConfigurationHasNothing) {
  // A default-constructed Configuration is expected to have no children and no existing sections.
  const Configuration config;
  EXPECT_TRUE(config.GetChildren().empty());
  EXPECT_FALSE(config.GetSection("Worker").Exists());
}

}  // namespace
}  // namespace tallwick::platform::config
