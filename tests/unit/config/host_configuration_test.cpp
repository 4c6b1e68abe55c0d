/*
 * Tests for BuildHostConfiguration, which layers a base JSON settings file, a settings file named
 * after the environment, environment variables and command-line arguments read from a given
 * directory. The fixture writes three settings files into a temporary directory and sets two
 * environment variables, so each test sets only TALLWICK_ENVIRONMENT and its arguments. The last
 * test calls ConfigurationBuilder directly to check required JSON files.
 */
#include "platform/config/host_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config_test_support.h"
#include "platform/config/configuration_builder.h"
#include "platform/core/errors.h"

namespace tallwick::platform::config {
namespace {

using test_support::ScopedEnvironmentVariable;
using test_support::TemporaryDirectory;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Optional;

// Every layer sets the keys of the layers above it, so each key shows which layer won.
class HostConfigurationTest : public ::testing::Test {
 protected:
  HostConfigurationTest() {
    // The base file contains a comment and trailing commas, which the JSON reader is expected to
    // accept.
    dir_.Write("appsettings.json", R"({
      // the base file
      "Worker": {"Pool": "file", "RegionCode": "file", "WorkerName": "file", "JoinToken": "file",
                 "RedactedQueryStringKeys": ["a", "b"],},
    })");
    // The Staging file spells its keys in other cases, yet each is expected to override the same
    // base key.
    dir_.Write(
        "appsettings.Staging.json",
        R"({"worker": {"pool": "staging", "RegionCode": "staging", "WORKERNAME": "staging"}})");
    dir_.Write("appsettings.Production.json", R"({"Worker": {"Pool": "production"}})");
  }

  Configuration Build(std::initializer_list<const char*> args) const {
    // argv[0] is the program name, which the command-line layer skips.
    std::vector<const char*> argv = {"tallwick-worker"};
    argv.insert(argv.end(), args);
    return BuildHostConfiguration(static_cast<int>(argv.size()), argv.data(), dir_.Path());
  }

  TemporaryDirectory dir_;
  // These spellings differ in case from the keys they set, which also checks that variables bind
  // case aside.
  ScopedEnvironmentVariable pool_{"worker__POOL", "environment"};
  ScopedEnvironmentVariable region_{"WORKER__regioncode", "environment"};
};

TEST_F(HostConfigurationTest, LayersFileThenEnvironmentFileThenVariablesThenCommandLine) {
  const ScopedEnvironmentVariable environment("TALLWICK_ENVIRONMENT", "Staging");
  // Each key shows its layer: Pool comes from the command line, RegionCode from the environment
  // over Staging, WorkerName from Staging over the base file, and JoinToken from the base file
  // alone.
  const auto config = Build({"--Worker:Pool", "command-line"});
  const auto worker = config.GetSection("Worker");
  EXPECT_THAT(worker.GetValue("Pool"), Optional(std::string("command-line")));
  EXPECT_THAT(worker.GetValue("RegionCode"), Optional(std::string("environment")));
  EXPECT_THAT(worker.GetValue("WorkerName"), Optional(std::string("staging")));
  EXPECT_THAT(worker.GetValue("JoinToken"), Optional(std::string("file")));
  // The JSON array is expected to become a section with one child per element, here 2.
  EXPECT_EQ(worker.GetSection("RedactedQueryStringKeys").GetChildren().size(), 2u);
}

TEST_F(HostConfigurationTest, EnvironmentNameDefaultsToProduction) {
  const ScopedEnvironmentVariable environment("TALLWICK_ENVIRONMENT", std::nullopt);
  EXPECT_EQ(HostEnvironmentName(), "Production");
  {
    // A value made only of blank characters is expected to count as unset.
    const ScopedEnvironmentVariable blank("TALLWICK_ENVIRONMENT", "\xC2\xA0\t");
    EXPECT_EQ(HostEnvironmentName(), "Production");
  }
  const auto config = Build({});
  EXPECT_THAT(config.GetValue("Worker:WorkerName"), Optional(std::string("file")));
  // The environment variable outranks the Production file.
  EXPECT_THAT(config.GetValue("Worker:Pool"), Optional(std::string("environment")));
  // With the environment variable removed, the Production file's Pool is expected to win.
  const ScopedEnvironmentVariable pool_unset("worker__POOL", std::nullopt);
  EXPECT_THAT(Build({}).GetValue("Worker:Pool"), Optional(std::string("production")));
}

TEST_F(HostConfigurationTest, MissingSettingsFilesAreOptional) {
  const TemporaryDirectory empty;
  const char* argv[] = {"tallwick-worker", "/Worker:Pool=x"};
  // An empty directory holds no settings files, yet the build succeeds and the environment layer
  // still applies.
  const auto config = BuildHostConfiguration(2, argv, empty.Path());
  EXPECT_THAT(config.GetValue("Worker:Pool"), Optional(std::string("x")));
  EXPECT_THAT(config.GetValue("Worker:RegionCode"), Optional(std::string("environment")));
}

TEST_F(HostConfigurationTest, MalformedSettingsFileNamesFileAndPosition) {
  const ScopedEnvironmentVariable environment("TALLWICK_ENVIRONMENT", "Broken");
  const auto broken = dir_.Write("appsettings.Broken.json", "{\n  \"Worker\": {\"Pool\": }\n}");
  try {
    Build({});
    FAIL() << "a malformed settings file was accepted";
  } catch (const FormatError& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("'" + broken.string() + "'"), HasSubstr("syntax error"),
                                HasSubstr("line 2, column 22")));
  }
}

TEST(JsonFileSource, RequiredFileMustExist) {
  const TemporaryDirectory dir;
  const auto missing = dir.Path() / "appsettings.json";
  try {
    // false marks the file as required, so a missing file is expected to throw
    // InvalidOperationError naming the path.
    ConfigurationBuilder().AddJsonFile(missing, false).Build();
    FAIL() << "a missing required file was accepted";
  } catch (const InvalidOperationError& e) {
    EXPECT_THAT(e.what(), HasSubstr(missing.string()));
  }
  // Even when marked optional, a path naming a directory is expected to throw.
  EXPECT_THROW(ConfigurationBuilder().AddJsonFile(dir.Path(), true).Build(), InvalidOperationError);
}

}  // namespace
}  // namespace tallwick::platform::config
