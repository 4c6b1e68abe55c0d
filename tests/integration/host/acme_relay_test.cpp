// The real binary relays ACME challenges to the controller it enrolled with, on both ports, for a
// host no site owns.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "fixtures/child_process.h"
#include "fixtures/fake_acme_endpoint.h"
#include "fixtures/fake_controller.h"

namespace tallwick {
namespace {

using namespace std::chrono_literals;

TEST(AcmeRelayBinaryTest, KnownTokenIsAnsweredOnBothPorts) {
  // The worker below uses the same join token, so it can enroll.
  testing::FakeController controller({.join_token = "acme-it-join-token"});
  testing::FakeAcmeEndpoint acme(controller, "/tenant/");
  // The relayed answer must be exactly this key authorization.
  acme.SetKeyAuthorization("tok_42", "tok_42.Xk3fZq9-thumbprint");
  testing::TempDir dir;
  testing::ChildProcess worker(testing::ChildProcess::Options{
      .program = TALLWICK_WORKER_BINARY,
      .args = {},
      // The base path's last segment goes: the challenges are asked below "/tenant/".
      .env = {{"Worker__ControllerBaseUrl", controller.BaseUrl() + "/tenant/api"},
              {"Worker__JoinToken", "acme-it-join-token"},
              {"Worker__WorkerName", "worker-acme-it"},
              {"TZ", "UTC"}},
      .unset_env = {"TALLWICK_ENVIRONMENT"},
      .working_directory = dir.Path()});
  // The requests go to the fixed ports 80 and 443, so both listeners must be up first.
  ASSERT_TRUE(worker.WaitForOutput("port 443 (https)", 30s)) << worker.Output();
  ASSERT_TRUE(worker.WaitForOutput("port 80 (http)", 30s)) << worker.Output();

  for (const char* url : {"http://acme.example/.well-known/acme-challenge/tok_42",
                          "https://acme.example/.well-known/acme-challenge/tok_42"}) {
    SCOPED_TRACE(url);
    // -k is used because the worker's certificate for this name is not trusted by curl. -w adds
    // the status and content type after the body.
    const testing::CommandResult answer = testing::RunCommand(
        "/usr/bin/curl",
        {"-sS", "-k", "--max-time", "10", "--resolve", "acme.example:80:127.0.0.1", "--resolve",
         "acme.example:443:127.0.0.1", "-w", "\n%{http_code} %{content_type}", url});
    EXPECT_EQ(answer.output, "tok_42.Xk3fZq9-thumbprint\n200 text/plain") << worker.Output();
  }
  // There is one request per port, and both are asked below "/tenant/" rather than "/tenant/api/".
  EXPECT_EQ(acme.Targets(),
            (std::vector<std::string>(2, "/tenant/.well-known/acme-challenge/tok_42")));
  worker.Signal(SIGTERM);
  // value_or(-1) fails the check when the worker has not exited within 30 seconds; after SIGTERM
  // the worker must exit with 0.
  EXPECT_EQ(worker.WaitForExit(30s).value_or(-1), 0) << worker.Output();
}

}  // namespace
}  // namespace tallwick
