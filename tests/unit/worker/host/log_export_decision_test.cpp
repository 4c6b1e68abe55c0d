/*
 * Tests DecideLogExportEndpoint, which derives the log export endpoint from the join bundle file
 * named by Worker:JoinBundlePath. Each case writes bundle text into a fresh temporary directory,
 * points the configuration at it and compares the returned URI; an empty optional means logs are
 * not exported. Bundles are built as base64url-encoded JSON with fixed fields, so only the URL and
 * expiry differ between cases.
 */
#include "worker/host/log_export_decision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "models/join_bundle.h"
#include "platform/core/guid.h"

namespace tallwick::worker::host {
namespace {

namespace fs = std::filesystem;
using platform::config::Configuration;
using platform::config::ConfigurationEntry;

// exp defaults to a far-future expiry, so only the url matters unless a test overrides it.
std::string Bundle(const std::string& url, const std::string& exp = "2030-01-01T00:00:00Z") {
  return models::WorkerJoinBundle::Base64UrlEncode(
      R"({"url":")" + url + R"(","token":"t","exp":")" + exp +
      R"(","ca":"","regionId":"9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d","regionCode":"eu","pool":"p","caPem":""})");
}

class LogExportDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("log-export-" + platform::Guid::NewGuid().ToStringN());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // When file_text is empty no file is written, so the path names a missing file. The path entry
  // is appended after any extra entries the caller passes.
  std::optional<platform::net::Uri> Decide(const std::optional<std::string>& file_text,
                                           std::vector<ConfigurationEntry> extra = {}) {
    const std::string path = (dir_ / "join-bundle").string();
    if (file_text) std::ofstream(path, std::ios::binary) << *file_text;
    extra.push_back({"Worker:JoinBundlePath", path});
    return DecideLogExportEndpoint(Configuration(extra));
  }

  fs::path dir_;
};

TEST_F(LogExportDecisionTest, TheBundleFilesUrlGivesTheEndpoint) {
  struct Case {
    std::string file;
    std::optional<std::string> endpoint;
  };
  // The logs path is appended to the bundle URL's own path without doubling a trailing slash: a
  // base path of /api and one of /api/ both give /api/worker/otlp/v1/logs. A base with only a port
  // gets the path right after the port.
  const std::vector<Case> cases = {
      {Bundle("https://ctl.example:7001"), "https://ctl.example:7001/worker/otlp/v1/logs"},
      {Bundle("https://ctl.example/api"), "https://ctl.example/api/worker/otlp/v1/logs"},
      {Bundle("https://ctl.example/api/"), "https://ctl.example/api/worker/otlp/v1/logs"},
      // White space around the bundle and a byte-order mark are not part of it.
      {"\xEF\xBB\xBF  " + Bundle("https://ctl.example") + "\n",
       "https://ctl.example/worker/otlp/v1/logs"},
      // An expired bundle still names its controller: provisioning is what refuses it.
      {Bundle("https://ctl.example", "2001-01-01T00:00:00Z"),
       "https://ctl.example/worker/otlp/v1/logs"},
      {Bundle("ctl.example/api"), std::nullopt},  // not absolute
      {Bundle("   "), std::nullopt},
      {"not a bundle", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<platform::net::Uri> endpoint = Decide(c.file);
    ASSERT_EQ(endpoint.has_value(), c.endpoint.has_value()) << c.file;
    if (endpoint) {
      EXPECT_EQ(endpoint->ToString(), *c.endpoint) << c.file;
    }
  }
}

// A missing file, a missing key, a blank path and a path naming a directory all give no endpoint,
// not an error.
TEST_F(LogExportDecisionTest, NoFileOrNoPathMeansNoExport) {
  EXPECT_FALSE(Decide(std::nullopt));
  EXPECT_FALSE(DecideLogExportEndpoint(Configuration()));
  EXPECT_FALSE(DecideLogExportEndpoint(
      Configuration(std::vector<ConfigurationEntry>{{"Worker:JoinBundlePath", "  "}})));
  // A directory where the file should be.
  EXPECT_FALSE(DecideLogExportEndpoint(
      Configuration(std::vector<ConfigurationEntry>{{"Worker:JoinBundlePath", dir_.string()}})));
}

TEST_F(LogExportDecisionTest, OnlyTheFileCounts) {
  // An inline bundle and the controller URL setting play no part.
  const auto endpoint = Decide(Bundle("https://file.example"),
                               {{"Worker:JoinBundle", Bundle("https://inline.example")},
                                {"Worker:ControllerBaseUrl", "https://setting.example"}});
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->ToString(), "https://file.example/worker/otlp/v1/logs");
}

}  // namespace
}  // namespace tallwick::worker::host
