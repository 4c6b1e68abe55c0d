/*
 * Tests for mapping environment variable names to configuration keys and for reading the process
 * environment through ConfigurationBuilder. The table lists a name, a prefix and the expected
 * entry, or nullopt when the variable should be skipped.
 */
#include "platform/config/environment_variables_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "config_test_support.h"
#include "platform/config/configuration_builder.h"

namespace tallwick::platform::config {
namespace {

using ::testing::Optional;

struct VariableCase {
  const char* name;
  const char* prefix;
  std::optional<ConfigurationEntry> entry;

  friend void PrintTo(const VariableCase& c, std::ostream* os) {
    *os << c.name << " prefix " << c.prefix;
  }
};

class EnvironmentVariableNames : public ::testing::TestWithParam<VariableCase> {};

TEST_P(EnvironmentVariableNames, MapToKeys) {
  EXPECT_EQ(MapEnvironmentVariable(GetParam().name, "v", GetParam().prefix), GetParam().entry);
}

// "__" becomes ':', and "A___B" maps to "A:_B": the first two underscores are the separator.
// Prefixes match case aside, "App:" matches "APP__", and a name equal to its prefix yields
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvironmentVariableNames,
    ::testing::Values(
        VariableCase{"Worker__ControllerBaseUrl", "",
                     ConfigurationEntry{"Worker:ControllerBaseUrl", "v"}},
        VariableCase{"A__B__C", "", ConfigurationEntry{"A:B:C", "v"}},
        VariableCase{"A___B", "", ConfigurationEntry{"A:_B", "v"}},
        VariableCase{"SINGLE_UNDERSCORE", "", ConfigurationEntry{"SINGLE_UNDERSCORE", "v"}},
        VariableCase{"A:B", "", ConfigurationEntry{"A:B", "v"}},
        VariableCase{"tallwick_Worker__Pool", "TALLWICK_", ConfigurationEntry{"Worker:Pool", "v"}},
        VariableCase{"APP__Worker__Pool", "App:", ConfigurationEntry{"Worker:Pool", "v"}},
        VariableCase{"OTHER_Worker__Pool", "TALLWICK_", std::nullopt},
        VariableCase{"TALLWICK_", "TALLWICK_", std::nullopt}));

TEST(EnvironmentVariables, ProcessVariablesBindCaseAsideInBothSpellings) {
  // Both variables are restored when the guards go out of scope at the end of the test.
  const test_support::ScopedEnvironmentVariable upper("WORKER__POOL", "from-upper");
  const test_support::ScopedEnvironmentVariable lower("worker__regioncode", "from-lower");
  const auto config = ConfigurationBuilder().AddEnvironmentVariables().Build();
  EXPECT_THAT(config.GetValue("Worker:Pool"), Optional(std::string("from-upper")));
  EXPECT_THAT(config.GetSection("Worker").GetValue("RegionCode"),
              Optional(std::string("from-lower")));
}

}  // namespace
}  // namespace tallwick::platform::config
