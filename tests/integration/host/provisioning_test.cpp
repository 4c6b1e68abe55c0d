// The real binary, started with settings files, environment variables and command-line arguments:
// how it resolves its provisioning source and how it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "fixtures/child_process.h"
#include "fixtures/fake_controller.h"
#include "models/join_bundle.h"

namespace tallwick {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

// Secrets given to every run; none may ever appear in the output.
constexpr const char* kConfiguredToken = "cfg-join-token-SECRET-7731";
// Like the other secrets, this one must never appear in any output.
constexpr const char* kProtectionKey = "pfx-protection-SECRET-9052";
constexpr const char* kBundleToken = "bundle-join-token-SECRET-4410";

// The bundle is JSON with url, token, expiry and region fields, Base64Url-encoded. The expiry is a
// plain string, so tests can choose past or future times and any offset.
std::string Bundle(const std::string& exp, const std::string& url = "https://bundle.example:7001") {
  return models::WorkerJoinBundle::Base64UrlEncode(
      R"({"url":")" + url + R"(","token":")" + kBundleToken + R"(","exp":")" + exp +
      R"(","ca":"","regionId":"9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d","regionCode":"eu","pool":"edge","caPem":""})");
}

// No controller of its own; tests that need one create it locally.
class ProvisioningTest : public ::testing::Test {
 protected:
  // Defaults are added with emplace, so caller values win. The arguments become the child's
  // command line.
  std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> env,
                                      std::vector<std::string> args = {}) {
    env.emplace("Worker__JoinToken", kConfiguredToken);
    env.emplace("Worker__ClientCertificateProtectionKey", kProtectionKey);
    env.emplace("TZ", "UTC");
    ChildProcess::Options o;
    o.program = TALLWICK_WORKER_BINARY;
    o.args = std::move(args);
    o.env = std::move(env);
    o.unset_env = {"TALLWICK_ENVIRONMENT"};
    o.working_directory = dir_.Path();
    auto child = std::make_unique<ChildProcess>(std::move(o));
    outputs_.push_back(child.get());
    return child;
  }

  // Runs to the end and returns the exit code.
  int RunToExit(ChildProcess& child) {
    const auto code = child.WaitForExit(20s);
    EXPECT_TRUE(code.has_value()) << "still running:\n" << child.Output();
    return code.value_or(-1);
  }

  // The match requires a space before the level and category and a newline after the message, so a
  // message that is only the start of a longer line does not match.
  static bool HasLine(const ChildProcess& child, const std::string& level_and_category,
                      const std::string& message) {
    const std::string out = child.Output();
    return out.find(" " + level_and_category + " " + message + "\n") != std::string::npos;
  }

  // The bundle token is checked too, because it enters through the bundle and not through the
  // token setting.
  void TearDown() override {
    for (const ChildProcess* child : outputs_) {
      const std::string out = child->Output();
      for (const char* secret : {kConfiguredToken, kProtectionKey, kBundleToken}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << "secret in the output:\n" << out;
      }
    }
  }

  TempDir dir_;
  std::vector<const ChildProcess*> outputs_;
};

// No surrounding spaces; HasLine adds them.
constexpr const char* kCrit = "crit: Tallwick.Worker.Program[0]";
constexpr const char* kResolverInfo = "info: Tallwick.Worker.Runtime.WorkerBootstrapResolver[0]";

// A failed conversion to a GUID is reported as an enrollment failure and ends with exit code 1.
TEST_F(ProvisioningTest, RegionIdThatIsNotAGuidEndsWithExitCodeOne) {
  auto w = Start({{"Worker__RegionId", "zzz"}});
  EXPECT_EQ(RunToExit(*w), 1);
  EXPECT_TRUE(HasLine(*w, kCrit,
                      "Worker enrollment failed: Failed to convert configuration value 'zzz' at "
                      "'Worker:RegionId' to type 'Guid'."))
      << w->Output();
}

TEST_F(ProvisioningTest, MalformedBundle) {
  // '*' is outside the base64 alphabet, so decoding fails, and the decoder's message is embedded
  // in the failure.
  auto w = Start({{"Worker__JoinBundle", "not*base64"}});
  EXPECT_EQ(RunToExit(*w), 1);
  EXPECT_TRUE(
      HasLine(*w, kCrit,
              "Worker enrollment failed: Worker join bundle is malformed (The input is not a "
              "valid Base-64 string as it contains a non-base 64 character, more than two "
              "padding characters, or an illegal character among the padding characters.); "
              "provide a fresh bundle from the controller."))
      << w->Output();
}

TEST_F(ProvisioningTest, ExpiredBundleFile) {
  // A bundle file with a trailing newline and an expiry in the past.
  const auto path = dir_.Write("bundle/join.txt", Bundle("2020-01-01T00:00:00Z") + "\n");
  auto w = Start({{"Worker__JoinBundlePath", path.string()}});
  EXPECT_EQ(RunToExit(*w), 1);
  // The expiry is logged with seven fractional digits and an explicit offset.
  EXPECT_TRUE(HasLine(*w, kCrit,
                      "Worker enrollment failed: Worker join bundle expired at "
                      "2020-01-01T00:00:00.0000000+00:00; request a fresh one."))
      << w->Output();
}

// The controller named by the bundle is asked for its CA chain, which never comes: the worker
// waits in enrollment until it is stopped.
TEST_F(ProvisioningTest, ValidInlineBundleIsUsedBeforeTheFileAndStopsCleanlyOnSigterm) {
  testing::FakeController controller;
  controller.SetFault("/worker/ca-chain", testing::Fault{testing::FaultKind::Hang});
  // The file holds garbage: if it were read, the start would fail, so reaching the controller
  // shows the inline bundle wins.
  const auto path = dir_.Write("join.txt", "garbage");
  auto w = Start({{"Worker__JoinBundle", Bundle("2099-01-01T00:00:00Z", controller.BaseUrl())},
                  {"Worker__JoinBundlePath", path.string()}});
  // The worker reached the controller named in the bundle, not one from its configuration.
  ASSERT_TRUE(controller.WaitForRequests("/worker/ca-chain", 1, 20s)) << w->Output();
  ASSERT_TRUE(w->WaitForOutput("Loaded join bundle", 20s)) << w->Output();
  EXPECT_TRUE(HasLine(*w, kResolverInfo,
                      "Loaded join bundle (controller=" + controller.BaseUrl() +
                          ", exp=2099-01-01T00:00:00.0000000+00:00). Will enroll and persist "
                          "identity sidecar."))
      << w->Output();
  w->Signal(SIGTERM);
  // SIGTERM during the hanging fetch still ends with exit code 0.
  EXPECT_EQ(RunToExit(*w), 0);
}

TEST_F(ProvisioningTest, ValidBundleFileAndSigint) {
  testing::FakeController controller;
  controller.SetFault("/worker/ca-chain", testing::Fault{testing::FaultKind::Hang});
  // Blank lines and spaces around the bundle are trimmed, and the +02:00 offset is kept as given
  // in the logged expiry.
  const auto path = dir_.Write(
      "join.txt", "\n  " + Bundle("2099-01-01T00:00:00+02:00", controller.BaseUrl()) + "  \n");
  auto w = Start({{"Worker__JoinBundlePath", path.string()}});
  ASSERT_TRUE(controller.WaitForRequests("/worker/ca-chain", 1, 20s)) << w->Output();
  EXPECT_TRUE(w->WaitForOutput("exp=2099-01-01T00:00:00.0000000+02:00", 20s)) << w->Output();
  // SIGINT ends the worker as cleanly as SIGTERM.
  w->Signal(SIGINT);
  EXPECT_EQ(RunToExit(*w), 0);
}

// A sidecar is present alongside an expired bundle. The sidecar is used and the bundle's expiry is
// never checked, so "expired" appears nowhere.
TEST_F(ProvisioningTest, SidecarWinsOverAnExpiredBundle) {
  dir_.Write("data/worker-identity.json",
             R"({"controllerUrl":"https://sidecar.example:7001/","caThumbprintSha256":"",)"
             R"("caPem":"","workerId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
             R"("regionId":"00000000-0000-0000-0000-000000000000","regionCode":"","pool":"",)"
             R"("enrolledAt":"2026-01-01T00:00:00+00:00"})");
  auto w = Start({{"Worker__JoinBundle", Bundle("2020-01-01T00:00:00Z")}});
  // The sidecar's controller is the one enrollment tries to reach.
  EXPECT_EQ(RunToExit(*w), 1);
  EXPECT_TRUE(HasLine(*w, kResolverInfo,
                      "Loaded worker identity from data/worker-identity.json; "
                      "controller=https://sidecar.example:7001/."))
      << w->Output();
  EXPECT_NE(
      w->Output().find(
          "Worker enrollment failed: cannot reach controller at https://sidecar.example:7001/."),
      std::string::npos)
      << w->Output();
  EXPECT_EQ(w->Output().find("expired"), std::string::npos);
}

// An empty base URL, with no sidecar and no bundle, leaves no source. The bundle path is shown as
// '' because none is set.
TEST_F(ProvisioningTest, NoProvisioningSource) {
  auto w = Start({{"Worker__ControllerBaseUrl", ""}});
  EXPECT_EQ(RunToExit(*w), 1);
  EXPECT_TRUE(
      HasLine(*w, kCrit,
              "Worker enrollment failed: Worker has no provisioning source: no identity "
              "sidecar at 'data/worker-identity.json', no join bundle at '' (or via "
              "Worker__JoinBundle env var), and Worker:ControllerBaseUrl is not configured. "
              "Either run `dpkg-reconfigure tallwick-worker` to paste a bundle, or set "
              "Worker__ControllerBaseUrl + Worker__JoinToken in "
              "/opt/tallwick/worker/environment."))
      << w->Output();
}

TEST_F(ProvisioningTest, RelativeControllerUrlFromTheCommandLine) {
  // The command-line switch takes the form --Section:Key=value. A value without a scheme is
  // rejected as not absolute.
  auto w = Start({}, {"--Worker:ControllerBaseUrl=controller.local/api"});
  EXPECT_EQ(RunToExit(*w), 1);
  EXPECT_TRUE(HasLine(*w, kCrit,
                      "Worker enrollment failed: ControllerBaseUrl 'controller.local/api' is not a "
                      "valid absolute URI."))
      << w->Output();
}

// Each case adds a source over the previous one. The base file; then the environment name
// selecting the Staging file; then an environment variable written in upper case, so keys ignore
// case; then a command-line switch in "/Key value" form beating the variable.
TEST_F(ProvisioningTest, ConfigurationSourcesInPrecedenceOrder) {
  // The settings file has comments and trailing commas, so the parser must accept both.
  dir_.Write("appsettings.json", R"({
    // settings files may carry comments
    "Worker": {"ControllerBaseUrl": "https://file.example/", "Pool": "p",},
    "Logging": {"LogLevel": {"Default": "Information"}}
  })");
  dir_.Write("appsettings.Staging.json",
             R"({"Worker": {"ControllerBaseUrl": "https://staging.example/"}})");
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string controller;
  };
  for (const Case& c : {
           Case{{}, {}, "https://file.example/"},
           Case{{{"TALLWICK_ENVIRONMENT", "Staging"}}, {}, "https://staging.example/"},
           Case{{{"TALLWICK_ENVIRONMENT", "Staging"},
                 {"WORKER__CONTROLLERBASEURL", "https://env.example/"}},
                {},
                "https://env.example/"},
           Case{{{"Worker__ControllerBaseUrl", "https://env.example/"}},
                {"/Worker:ControllerBaseUrl", "https://cli.example/"},
                "https://cli.example/"},
       }) {
    auto w = Start(c.env, c.args);
    // No named host exists, so every case fails at enrollment with exit code 1.
    EXPECT_EQ(RunToExit(*w), 1);
    const std::string out = w->Output();
    EXPECT_NE(out.find("using Worker: config section (controller=" + c.controller + ")."),
              std::string::npos)
        << out;
    // Enrollment goes to that controller, which does not exist here.
    EXPECT_NE(
        out.find("Worker enrollment failed: cannot reach controller at " + c.controller + ". "),
        std::string::npos)
        << out;
  }
}

// A category override from the environment raises the runtime namespace to Warning, so the
// resolver's info line must be suppressed.
TEST_F(ProvisioningTest, LogLevelsComeFromTheLoggingSection) {
  testing::FakeController controller;
  controller.SetFault("/worker/ca-chain", testing::Fault{testing::FaultKind::Hang});
  auto w = Start({{"Logging__LogLevel__Tallwick.Worker.Runtime", "Warning"},
                  {"Worker__ControllerBaseUrl", controller.BaseUrl()}});
  ASSERT_TRUE(controller.WaitForRequests("/worker/ca-chain", 1, 20s)) << w->Output();
  // The line would have been written before the CA request, which has already arrived; the 1.5 s
  // wait is only a margin.
  EXPECT_FALSE(w->WaitForOutput("using Worker: config section", 1500ms)) << w->Output();
  w->Signal(SIGTERM);
  EXPECT_EQ(RunToExit(*w), 0);
}

// The second worker reuses the first one's sidecar and certificate, then fails to bind port 443
// and ends with exit code 2.
TEST_F(ProvisioningTest, ASecondWorkerOnTheSamePortsEndsWithExitCodeTwoAndTheFirstServesOn) {
  // Both enroll before they listen; the second finds the first one's identity and reuses it.
  testing::FakeController controller({.join_token = kConfiguredToken});
  auto first = Start({{"Worker__ControllerBaseUrl", controller.BaseUrl()}});
  // Port 80 comes up with the first worker's listeners, so the ports are taken before the second
  // one starts.
  ASSERT_TRUE(first->WaitForOutput("port 80 (http)", 30s)) << first->Output();
  auto second = Start({{"Worker__ControllerBaseUrl", controller.BaseUrl()}});
  EXPECT_EQ(RunToExit(*second), 2);
  EXPECT_NE(second->Output().find(
                "tallwick-worker: unhandled error: Cannot listen on :: port 443: Address already "
                "in use.\n"),
            std::string::npos)
      << second->Output();
  // This test's network namespace holds no other server: the answer comes from the first worker.
  const auto answer =
      testing::RunCommand("/usr/bin/curl", {"-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                            "http://127.0.0.1/.well-known/acme-challenge/t"});
  // An unknown challenge token gets 404, answered by the first worker, which is still serving.
  EXPECT_EQ(answer.output, "404");
  first->Signal(SIGTERM);
  EXPECT_EQ(RunToExit(*first), 0);
}

}  // namespace
}  // namespace tallwick
