/*
 * Tests the worker identity sidecar store. Covered cases: saving a model as compact JSON with
 * owner-only permissions and no leftover temporary file, refusing a null model, loading the model
 * back, and treating missing or damaged files as no sidecar. Each test works in its own directory
 * under the system temp path, removed in TearDown. Store() builds a fresh store for every load, so
 * each load reads the file again. All stores log into one capture, whose warnings the tests count.
 */
#include "worker/security/worker_identity_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "fixtures/memory_log_sink.h"
#include "platform/core/errors.h"
#include "platform/core/file_io.h"
#include "worker/host/worker_options.h"

namespace tallwick::worker::security {
namespace {

namespace fs = std::filesystem;

class IdentityStoreTest : public ::testing::Test {
 protected:
  // The random directory name keeps tests from seeing each other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("identity-" + platform::Guid::NewGuid().ToStringN());
    options_.WorkerIdentityPath = (dir_ / "data" / "worker-identity.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  WorkerIdentityStore Store() {
    return WorkerIdentityStore(options_, logs_.factory.CreateLogger("WorkerIdentityStore"));
  }
  void WriteRaw(const std::string& text) {
    fs::create_directories(fs::path(options_.WorkerIdentityPath).parent_path());
    std::ofstream(options_.WorkerIdentityPath, std::ios::binary) << text;
  }
  // Runs SaveAsync to completion on a private io_context; the future's get rethrows any exception
  // the save raised, which the null-model test relies on.
  void Save(WorkerIdentityStore& store, const WorkerIdentityModel* model) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, store.SaveAsync(model, {}), boost::asio::use_future);
    io.run();
    done.get();
  }
  // Counts warnings across the whole capture, so callers compare values taken before and after a
  // load.
  std::size_t Warnings() {
    std::size_t n = 0;
    for (const auto& r : logs_.sink->Records()) {
      if (r->Level() == platform::logging::LogLevel::Warning) ++n;
    }
    return n;
  }

  fs::path dir_;
  host::WorkerOptions options_;
  testing::CapturedLogs logs_;
};

// RegionCode is left empty so the test can check that it is written as JSON null and read back as
// empty.
WorkerIdentityModel Sample() {
  WorkerIdentityModel m;
  m.ControllerUrl = "https://c.example:7001/";
  m.CaThumbprintSha256 = "AB12";
  m.CaPem = "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n";
  m.WorkerId = platform::Guid::Parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  m.RegionId = platform::Guid::Parse("9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");
  m.RegionCode = std::nullopt;
  m.Pool = "edge";
  m.EnrolledAt = *platform::DateTimeOffset::TryParseIso8601("2026-03-01T10:15:30.25Z");
  return m;
}

TEST_F(IdentityStoreTest, SavesCompactFileWithOwnerOnlyModeAndNoTemporaryLeft) {
  auto store = Store();
  const WorkerIdentityModel model = Sample();
  Save(store, &model);
  const std::string bytes = platform::ReadFileBytes(options_.WorkerIdentityPath);
  // Field names are camelCase in a fixed order with no whitespace; the timestamp keeps its
  // fractional seconds and is written with an explicit +00:00 offset.
  EXPECT_EQ(bytes,
            R"({"controllerUrl":"https://c.example:7001/","caThumbprintSha256":"AB12",)"
            R"("caPem":"-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n",)"
            R"("workerId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
            R"("regionId":"9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d","regionCode":null,"pool":"edge",)"
            R"("enrolledAt":"2026-03-01T10:15:30.25+00:00"})");
  struct stat st {};
  ASSERT_EQ(::stat(options_.WorkerIdentityPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(options_.WorkerIdentityPath + ".tmp"));
  // Saving over the existing file produces identical bytes and logs a line naming the path and the
  // worker.
  Save(store, &model);
  EXPECT_EQ(platform::ReadFileBytes(options_.WorkerIdentityPath), bytes);
  EXPECT_EQ(logs_.sink->Messages().back(), "Saved worker identity to " +
                                               options_.WorkerIdentityPath +
                                               " (worker=3f2504e0-4f89-11d3-9a0c-0305e82c3301).");

  const auto back = store.TryLoad();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->WorkerId, model.WorkerId);
  EXPECT_FALSE(back->RegionCode.has_value());
  EXPECT_EQ(back->EnrolledAt, model.EnrolledAt);
}

TEST_F(IdentityStoreTest, AbsentIdentityIsAnArgumentError) {
  auto store = Store();
  EXPECT_THROW(Save(store, nullptr), platform::ArgumentError);
}

// Each row gives the file content (or no file), whether TryLoad returns a model, and how many
// warnings the load adds. No file and a JSON null load nothing and log nothing. Truncated JSON, a
// null workerId, an unparsable enrolledAt and an empty file each log one warning. PascalCase
// names, unknown members and a leading byte-order mark still load.
TEST_F(IdentityStoreTest, MissingAndDamagedFilesCountAsNoSidecar) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    bool loads;
    std::size_t warnings;
  };
  for (const Case& c : {
           Case{std::nullopt, false, 0},
           Case{"null", false, 0},
           Case{R"({"controllerUrl":"https://c.example/","work)", false, 1},
           Case{R"({"controllerUrl":"https://c.example/","workerId":null})", false, 1},
           Case{R"({"controllerUrl":"https://c.example/","enrolledAt":"yesterday"})", false, 1},
           Case{"", false, 1},
           Case{R"({"ControllerUrl":"https://c.example/"})", true, 0},
           Case{R"({"pool":"p","extra":{"a":[1]},"controllerUrl":"https://c.example/"})", true, 0},
           // A file written with a UTF-8 byte-order mark.
           Case{"\xEF\xBB\xBF"
                R"({"controllerUrl":"https://c.example/"})",
                true, 0},
       }) {
    // Removing the whole directory also removes the data folder, so the no-file row really has no
    // file.
    fs::remove_all(dir_);
    if (c.content) WriteRaw(*c.content);
    const std::size_t before = Warnings();
    const auto loaded = Store().TryLoad();
    EXPECT_EQ(loaded.has_value(), c.loads) << c.content.value_or("<none>");
    EXPECT_EQ(Warnings() - before, c.warnings) << c.content.value_or("<none>");
  }
  // PascalCase names are other members: the model keeps its defaults.
  WriteRaw(R"({"ControllerUrl":"https://c.example/"})");
  EXPECT_EQ(Store().TryLoad()->ControllerUrl, "");
  // Successful loads log nothing, so the last message is still the warning from the empty-file
  // row, and warnings begin with this prefix.
  EXPECT_EQ(logs_.sink->Messages().back().rfind("Failed to load worker identity at ", 0), 0u);
}

}  // namespace
}  // namespace tallwick::worker::security
