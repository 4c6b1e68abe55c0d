// The real binary against the fake controller: enrollment at start, reuse after a restart, the
// start-up failures, and renewal over mutual TLS while it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "fixtures/child_process.h"
#include "fixtures/fake_controller.h"
#include "models/cert_helpers.h"
#include "platform/core/file_io.h"

namespace tallwick {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeController;
using testing::Fault;
using testing::FaultKind;
using testing::TempDir;

constexpr const char* kJoinToken = "it-join-token-SECRET-5566";
constexpr const char* kProtectionKey = "it-pfx-key-SECRET-7788";
// Log-line prefix of critical messages from the program category; the spaces on both sides make a
// match start at a token boundary and end right where the message begins.
constexpr const char* kCrit = " crit: Tallwick.Worker.Program[0] ";
// The enrollment line carries the thumbprint, then ".\n"; tests append both to find one exact
// certificate.
constexpr const char* kEnrolledIssued = "Worker enrolled (outcome=Issued); cert thumbprint ";
constexpr const char* kEnrolledReused =
    "Worker enrolled (outcome=ReusedExisting); cert thumbprint ";
// Part of the listener start-up message; its presence shows the worker got past enrollment and
// began serving.
constexpr const char* kListening443 = "port 443 (https)";

// The fake controller accepts the same join token the children are given, so a join succeeds.
// close_connections makes it close each connection after answering, which the renewal test relies
// on.
FakeController::Options ControllerOptions(bool close_connections = false) {
  FakeController::Options o;
  o.join_token = kJoinToken;
  o.close_connections = close_connections;
  return o;
}

// Returns only the permission bits. A failed stat records a test failure, and the zeroed struct
// then yields 0, which no expected mode equals.
unsigned Mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// One temporary working directory and one fake controller per test. Every child started through
// Start is recorded so that TearDown can scan its output.
class EnrollmentTest : public ::testing::Test {
 protected:
  // emplace keeps any key the caller already set, so a test overrides the URL, token or name by
  // passing it. TZ=UTC fixes the offset of logged times. The environment-name variable is removed
  // so that no environment-specific settings file is picked up.
  std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> env) {
    env.emplace("Worker__ControllerBaseUrl", controller_.BaseUrl());
    env.emplace("Worker__JoinToken", kJoinToken);
    env.emplace("Worker__ClientCertificateProtectionKey", kProtectionKey);
    env.emplace("Worker__WorkerName", "worker-it");
    env.emplace("TZ", "UTC");
    auto child =
        std::make_unique<ChildProcess>(ChildProcess::Options{.program = TALLWICK_WORKER_BINARY,
                                                             .args = {},
                                                             .env = std::move(env),
                                                             .unset_env = {"TALLWICK_ENVIRONMENT"},
                                                             .working_directory = dir_.Path()});
    outputs_.push_back(child.get());
    return child;
  }
  // Waits up to 30 s. A child still running counts as a failure and yields -1, which no expected
  // exit code equals.
  int RunToExit(ChildProcess& child) {
    const auto code = child.WaitForExit(30s);
    EXPECT_TRUE(code.has_value()) << "still running:\n" << child.Output();
    return code.value_or(-1);
  }
  // A graceful stop: SIGTERM must end the child with exit code 0 within the wait.
  void Stop(ChildProcess& child) {
    child.Signal(SIGTERM);
    EXPECT_EQ(RunToExit(child), 0) << child.Output();
  }
  // The enrollment requests, in order (the synchronisation that starts after enrollment talks to
  // the controller too, on paths of its own).
  std::vector<std::string> Paths() const {
    // Only the three enrollment endpoints are kept, each as "METHOD /path", so other traffic
    // cannot disturb the equality checks.
    std::vector<std::string> out;
    for (const auto& r : controller_.Requests()) {
      const std::string path = r.Path();
      if (path == "/worker/ca-chain" || path == "/worker/join" ||
          path == "/worker/renew-certificate")
        out.push_back(r.method + " " + path);
    }
    return out;
  }
  // After each test, the full output of every recorded child must contain neither secret.
  void TearDown() override {
    for (const ChildProcess* child : outputs_) {
      const std::string out = child->Output();
      for (const char* secret : {kJoinToken, kProtectionKey})
        EXPECT_EQ(out.find(secret), std::string::npos) << "secret in the output:\n" << out;
    }
  }

  TempDir dir_;
  // Default options keep connections open; the renewal test builds its own controller instead.
  FakeController controller_{ControllerOptions()};
  std::vector<const ChildProcess*> outputs_;
};

TEST_F(EnrollmentTest, FirstStartEnrollsAndARestartReusesTheCertificate) {
  auto first = Start({});
  ASSERT_TRUE(first->WaitForOutput(kListening443, 30s)) << first->Output();
  std::string out = first->Output();
  const std::string pin = controller_.RootThumbprint();
  // Without a configured thumbprint, the worker pins the root it was served and warns. The pinned
  // value must equal the controller's own root thumbprint.
  EXPECT_NE(out.find(" warn: Tallwick.Worker.Security.CaTrustStore[0] Trust-on-first-use: pinning "
                     "controller CA chain to thumbprint " +
                     pin + ". Set Worker:ControllerCaThumbprint to lock this down.\n"),
            std::string::npos)
      << out;
  // The certificate named in the enrollment line is the controller's first, and here only, issued
  // certificate.
  const std::string issued = controller_.IssuedCertificates().at(0).Thumbprint();
  const std::size_t enrolled = out.find(kEnrolledIssued + issued + ".\n");
  EXPECT_NE(enrolled, std::string::npos) << out;
  EXPECT_LT(enrolled, out.find(kListening443));  // nothing listens before enrollment
  // A first start fetches the CA chain, then joins, and sends nothing else to these endpoints.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /worker/ca-chain", "POST /worker/join"}));

  // Both files are resolved against the child's working directory, which is the temporary
  // directory.
  const auto certificate_file = dir_.Path() / "data" / "worker-cert.pfx";
  const auto sidecar_file = dir_.Path() / "data" / "worker-identity.json";
  // Both identity files must be readable and writable by the owner only.
  EXPECT_EQ(Mode(certificate_file), 0600u);
  EXPECT_EQ(Mode(sidecar_file), 0600u);
  const std::string sidecar = platform::ReadFileBytes(sidecar_file);
  EXPECT_NE(sidecar.find(R"("caThumbprintSha256":")" + pin + "\""), std::string::npos) << sidecar;
  // The stored URL is the base URL with a trailing slash added.
  EXPECT_NE(sidecar.find(R"("controllerUrl":")" + controller_.BaseUrl() + "/\""), std::string::npos)
      << sidecar;
  Stop(*first);

  // The sidecar now names the controller and its pin; the stored certificate is reused.
  auto second = Start({{"Worker__ControllerBaseUrl", "https://unused.invalid"}});
  ASSERT_TRUE(second->WaitForOutput(kListening443, 30s)) << second->Output();
  out = second->Output();
  EXPECT_NE(out.find(kEnrolledReused + issued + ".\n"), std::string::npos) << out;
  // The pin comes from the sidecar, so no trust-on-first-use warning appears.
  EXPECT_EQ(out.find("Trust-on-first-use"), std::string::npos) << out;
  // The shared controller keeps every request from both runs: the restart adds only one CA fetch
  // and no join.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /worker/ca-chain", "POST /worker/join",
                                               "GET /worker/ca-chain"}));
  Stop(*second);
}

// A 2 s lifetime makes the first certificate expire before the second start.
TEST_F(EnrollmentTest, ExpiredStoredCertificateLeadsToANewJoin) {
  controller_.SetCertificateLifetime(2s);
  auto first = Start({});
  ASSERT_TRUE(first->WaitForOutput(kEnrolledIssued, 30s)) << first->Output();
  Stop(*first);
  // 2.1 s is past the 2 s lifetime counted from issue. The certificate was issued before the wait
  // for the enrollment line, so it has surely expired by now.
  std::this_thread::sleep_for(2100ms);
  controller_.SetCertificateLifetime(std::chrono::hours(24 * 90));
  auto second = Start({});
  ASSERT_TRUE(second->WaitForOutput(kEnrolledIssued, 30s)) << second->Output();
  EXPECT_NE(second->Output().find("Worker certificate at data/worker-cert.pfx is expired"),
            std::string::npos)
      << second->Output();
  // Two joins in total, one per start, because the stored certificate could not be reused.
  EXPECT_EQ(controller_.RequestsTo("/worker/join").size(), 2u);
  Stop(*second);
}

// WrongCa makes the controller serve a chain other than its root. Configuring the real root
// thumbprint must therefore make enrollment fail.
TEST_F(EnrollmentTest, ConfiguredThumbprintThatDoesNotMatchTheServedChain) {
  controller_.SetFault("/worker/ca-chain", Fault{FaultKind::WrongCa});
  auto w = Start({{"Worker__ControllerCaThumbprint", controller_.RootThumbprint()}});
  // Exit code 1 marks a failed enrollment.
  EXPECT_EQ(RunToExit(*w), 1);
  const std::string out = w->Output();
  const std::string prefix =
      std::string(kCrit) + "Worker enrollment failed: Controller CA chain thumbprint ";
  const std::size_t at = out.find(prefix);
  ASSERT_NE(at, std::string::npos) << out;
  // The served thumbprint is read as the 64 characters after the prefix, the hex length of a
  // SHA-256 digest.
  const std::string served = out.substr(at + prefix.size(), 64);
  EXPECT_NE(served, controller_.RootThumbprint());
  // rfind(text, 0) == 0 is a starts-with test: what follows the 64 characters must begin with the
  // mismatch text.
  EXPECT_EQ(out.substr(at + prefix.size() + 64, std::string::npos)
                .rfind(" does not match configured ControllerCaThumbprint " +
                           controller_.RootThumbprint() + ".\n",
                       0),
            0u)
      << out;
  // It stops after the chain fetch and never joins.
  EXPECT_EQ(Paths(), std::vector<std::string>{"GET /worker/ca-chain"});
  EXPECT_EQ(out.find(kListening443), std::string::npos);
}

TEST_F(EnrollmentTest, UnreachableControllerEndsWithExitOneBeforeAnyListener) {
  // The port just above the controller's is assumed to have no listener, so connecting is refused.
  const std::string url = "https://127.0.0.1:" + std::to_string(controller_.Port() + 1);
  auto w = Start({{"Worker__ControllerBaseUrl", url}});
  EXPECT_EQ(RunToExit(*w), 1);
  const std::string out = w->Output();
  // The middle of the message, the connection error, varies, so only the head and the tail are
  // checked. The tail is searched from where the head was found.
  const std::string head =
      std::string(kCrit) + "Worker enrollment failed: cannot reach controller at " + url + "/. ";
  // The expected hint has a doubled slash: the URL with its trailing slash, then a path that
  // starts with a slash.
  const std::string tail =
      ". The URL came from the join bundle; if it's wrong, request a fresh bundle from the "
      "controller's /workers/new wizard. Verify reachability with: curl -kI " +
      url + "//worker/ca-chain\n";
  const std::size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(tail, at), std::string::npos) << out;
  EXPECT_EQ(out.find("Listening on"), std::string::npos) << out;
}

// A token made only of blanks counts as missing. The check comes after the CA fetch, so that
// request is still made.
TEST_F(EnrollmentTest, JoinTokenOfBlanksFailsAfterTheCaFetchBeforeAnyJoin) {
  auto w = Start({{"Worker__JoinToken", "   "}});
  EXPECT_EQ(RunToExit(*w), 1);
  EXPECT_NE(w->Output().find(std::string(kCrit) +
                             "Worker enrollment failed: No join token configured; worker cannot "
                             "enroll.\n"),
            std::string::npos)
      << w->Output();
  EXPECT_EQ(Paths(), std::vector<std::string>{"GET /worker/ca-chain"});
  // Nothing is written when enrollment fails.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "data" / "worker-cert.pfx"));
}

// The Hang fault leaves the chain request unanswered, so enrollment waits indefinitely.
TEST_F(EnrollmentTest, SigtermDuringAHangingEnrollmentStopsPromptly) {
  controller_.SetFault("/worker/ca-chain", Fault{FaultKind::Hang});
  auto w = Start({});
  // Waiting for the request makes the signal land while enrollment is blocked on it.
  ASSERT_TRUE(controller_.WaitForRequests("/worker/ca-chain", 1, 30s)) << w->Output();
  const auto signalled = std::chrono::steady_clock::now();
  w->Signal(SIGTERM);
  const auto code = w->WaitForExit(5s);
  ASSERT_TRUE(code.has_value()) << w->Output();
  EXPECT_EQ(*code, 0) << w->Output();
  // 3 s, well below the 5 s wait, is the bound for a prompt stop.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  EXPECT_EQ(w->Output().find("Listening on"), std::string::npos);
}

// A regular file where the directory should be makes the certificate path impossible to create, so
// storing the certificate fails.
TEST_F(EnrollmentTest, CertificateFileThatCannotBeWrittenEndsWithAnErrorOnStandardError) {
  dir_.Write("blocker", "a file where a directory should be");
  auto w = Start({{"Worker__ClientCertificatePath", "blocker/worker-cert.pfx"}});
  const int code = RunToExit(*w);
  // The code is neither 0 nor 1: the failure leaves through the unhandled-error path, not the
  // enrollment-failure path.
  EXPECT_NE(code, 0);
  EXPECT_NE(code, 1);
  EXPECT_NE(w->Output().find("tallwick-worker: unhandled error: "), std::string::npos)
      << w->Output();
  EXPECT_EQ(w->Output().find("Listening on"), std::string::npos);
}

// The same fixture under its own suite name.
class RenewalTest : public EnrollmentTest {};

TEST_F(RenewalTest, DueCertificateIsRenewedAndNewConnectionsPresentTheRenewedOne) {
  // Every answer closes its connection, so each renewal comes on a connection of its own.
  FakeController controller(ControllerOptions(/*close_connections=*/true));
  controller.SetCertificateLifetime(std::chrono::hours(24));  // within the 30-day threshold
  // The caller's URL replaces the fixture controller's through the emplace rule in Start. The
  // renewal check runs every second.
  auto w = Start({{"Worker__ControllerBaseUrl", controller.BaseUrl()},
                  {"Worker__CertificateRenewalPollInterval", "00:00:01"}});
  ASSERT_TRUE(w->WaitForOutput(kEnrolledIssued, 30s)) << w->Output();
  // Read right after enrollment, to compare with the file after the renewals.
  const std::string sidecar =
      platform::ReadFileBytes(dir_.Path() / "data" / "worker-identity.json");
  // Two renewals means at least three certificates issued: the join's and one per renewal.
  ASSERT_TRUE(controller.WaitForRequests("/worker/renew-certificate", 2, 30s)) << w->Output();
  Stop(*w);

  // Read after the stop, so both lists are final.
  const auto issued = controller.IssuedCertificates();
  const auto renewals = controller.RequestsTo("/worker/renew-certificate");
  ASSERT_GE(issued.size(), 3u);
  // Each renewal presented the certificate issued just before it.
  for (std::size_t i = 0; i < renewals.size() && i + 1 < issued.size(); ++i) {
    ASSERT_TRUE(renewals[i].client_certificate.has_value());
    EXPECT_EQ(*renewals[i].client_certificate, issued[i]) << "renewal " << i;
  }
  EXPECT_NE(w->Output().find("Worker certificate renewed proactively; outcome=Renewed.\n"),
            std::string::npos);
  // The file holds the last certificate; the sidecar was not rewritten.
  const std::string bytes = platform::ReadFileBytes(dir_.Path() / "data" / "worker-cert.pfx");
  // The file is opened with the protection key, so the certificate inside can be compared.
  const auto stored = models::CertHelpers::LoadPkcs12(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      std::string(kProtectionKey));
  // (a renewal that the stop cut short may have been signed without being stored)
  EXPECT_TRUE(stored == issued.back() || stored == issued[issued.size() - 2]);
  EXPECT_EQ(platform::ReadFileBytes(dir_.Path() / "data" / "worker-identity.json"), sidecar);
}

}  // namespace
}  // namespace tallwick
