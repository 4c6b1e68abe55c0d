// Joining, reusing and renewing the client certificate against the fake controller over real
// HTTPS and mutual TLS.
#include "worker/security/worker_enrollment_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include "models/cert_helpers.h"
#include "platform/core/errors.h"
#include "platform/core/file_io.h"
#include "platform/crypto/certificate_request.h"
#include "platform/http/client/http_client_errors.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "unit/worker/security/security_fixture.h"

namespace tallwick::worker::security {
namespace {

using namespace testing;
using platform::crypto::Certificate;
using tallwick::testing::FakeResponse;
using tallwick::testing::Fault;
using tallwick::testing::FaultKind;
using tallwick::testing::RecordedRequest;
using tallwick::testing::TempDir;

// Returns only the permission bits. A failed stat is recorded as a test failure and yields 0 from
// the zeroed struct, so a missing file also fails the mode comparison.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Reads the stored certificate without going through the store, opening it with the configured
// protection key, so the comparison fails if the file was written under a different key.
Certificate LoadStored(const host::WorkerOptions& o) {
  const std::string bytes = platform::ReadFileBytes(o.ClientCertificatePath);
  return models::CertHelpers::LoadPkcs12(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      o.ClientCertificateProtectionKey);
}

// All workers made in one test share one temporary directory, one fake controller and one metric
// collector. A second NewWorker therefore behaves like a restart over the same files and the same
// controller.
class EnrollmentTest : public ::testing::Test {
 protected:
  // After every test, no worker's log may contain the join token or the protection key.
  void TearDown() override {
    for (const WorkerIdentity* worker : workers_) {
      const std::string logs = worker->LogText();
      EXPECT_EQ(logs.find(kJoinToken), std::string::npos) << logs;
      EXPECT_EQ(logs.find(kProtectionKey), std::string::npos) << logs;
    }
  }
  // owned_ keeps every worker alive until the fixture ends, so returned references stay valid and
  // TearDown can read every worker's log.
  WorkerIdentity& NewWorker(host::WorkerOptions o) {
    owned_.push_back(std::make_unique<WorkerIdentity>(std::move(o)));
    workers_.push_back(owned_.back().get());
    return *owned_.back();
  }
  WorkerIdentity& NewWorker() { return NewWorker(OptionsFor(dir_, &controller_)); }
  // Reads an untagged counter; a counter that was never recorded counts as 0.
  std::int64_t Counter(const char* name) const {
    const auto point = metrics_.Find(name, {});
    return point ? std::get<std::int64_t>(point->value) : 0;
  }
  // Lists every request the controller received, in order, as method and path, so tests can assert
  // the exact call sequence across restarts.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : controller_.Requests())
      out.push_back(r.method + " " + r.Path());
    return out;
  }

  TempDir dir_;
  FakeController controller_{ControllerOptions()};
  platform::telemetry::InMemoryMetricCollector metrics_{{.meter_names = {"Tallwick.Worker"}}};
  std::vector<std::unique_ptr<WorkerIdentity>> owned_;
  std::vector<const WorkerIdentity*> workers_;
};

TEST_F(EnrollmentTest, FirstStartJoinsStoresTheCertificateAndWritesTheSidecar) {
  WorkerIdentity& worker = NewWorker();
  const EnrollmentResult result = worker.Enroll();
  EXPECT_EQ(result.Outcome, EnrollmentOutcome::Issued);
  ASSERT_TRUE(result.Certificate.HasPrivateKey());
  ASSERT_NE(worker.enrollment.Current(), nullptr);
  EXPECT_EQ(*worker.enrollment.Current(), result.Certificate);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /worker/ca-chain", "POST /worker/join"}));
  EXPECT_EQ(Counter("tallwick.worker.enrollment_issued_total"), 1);
  // The connection that fetched the chain unverified is not reused for the join.
  EXPECT_NE(controller_.RequestsTo("/worker/join").at(0).connection,
            controller_.RequestsTo("/worker/ca-chain").at(0).connection);

  // The join: token, name, roles and a CSR for the worker's name as CN and only DNS name.
  const RecordedRequest join = controller_.RequestsTo("/worker/join").at(0);
  // The join carries no client certificate because the worker has none yet.
  EXPECT_FALSE(join.client_certificate.has_value());
  const boost::json::object body = boost::json::parse(join.body).as_object();
  EXPECT_EQ(body.at("JoinToken").as_string(), kJoinToken);
  EXPECT_EQ(body.at("WorkerName").as_string(), "worker-7");
  EXPECT_EQ(body.at("Roles").as_int64(), 2);
  const auto csr = platform::crypto::CertificateRequest::FromPem(
      std::string(body.at("CertificateSigningRequestPem").as_string()));
  EXPECT_EQ(csr.Subject(), "CN=worker-7");
  EXPECT_EQ(csr.DnsNames(), std::vector<std::string>{"worker-7"});
  EXPECT_EQ(csr.GetPublicKey().Bits(), 2048);

  // The stored certificate is the issued one, with its key, behind the protection key.
  EXPECT_EQ(LoadStored(worker.bound_options), result.Certificate);
  EXPECT_EQ(controller_.IssuedCertificates().at(0), result.Certificate);
  // Both the certificate file and the identity sidecar are owner-only.
  EXPECT_EQ(Mode(worker.bound_options.ClientCertificatePath), 0600u);
  EXPECT_EQ(Mode(worker.bound_options.WorkerIdentityPath), 0600u);

  // The sidecar records the controller and the pin taken on first use.
  const auto identity = worker.identity_store.TryLoad();
  ASSERT_TRUE(identity.has_value());
  // The stored controller URL is the base URL with a trailing slash.
  EXPECT_EQ(identity->ControllerUrl, controller_.BaseUrl() + "/");
  EXPECT_EQ(identity->CaThumbprintSha256, controller_.RootThumbprint());
  // The CA is recorded only by its thumbprint; no CA text goes into the sidecar.
  EXPECT_EQ(identity->CaPem, "");
  EXPECT_EQ(identity->WorkerId.ToString(), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  EXPECT_NE(worker.LogText().find("Enrolled worker 6f9619ff-8b86-d011-b42d-00cf4fc964ff with leaf "
                                  "cert thumbprint " +
                                  result.Certificate.Thumbprint() + " (expires "),
            std::string::npos)
      << worker.LogText();
}

// A second worker over the same files loads the stored certificate. The chain fetch is its only
// new request, and the issued counter stays at 1.
TEST_F(EnrollmentTest, RestartReusesTheStoredCertificateAfterOnlyTheCaFetch) {
  const EnrollmentResult first = NewWorker().Enroll();
  WorkerIdentity& restarted = NewWorker();
  const EnrollmentResult second = restarted.Enroll();
  EXPECT_EQ(second.Outcome, EnrollmentOutcome::ReusedExisting);
  EXPECT_EQ(second.Certificate, first.Certificate);
  EXPECT_TRUE(second.Certificate.HasPrivateKey());
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /worker/ca-chain", "POST /worker/join",
                                               "GET /worker/ca-chain"}));
  EXPECT_EQ(Counter("tallwick.worker.enrollment_issued_total"), 1);
}

TEST_F(EnrollmentTest, ExpiredStoredCertificateLeadsToANewJoin) {
  // A one-second lifetime followed by a 1.1-second sleep leaves the stored certificate expired
  // when the second worker starts. The lifetime is then restored so that the new certificate is
  // valid.
  controller_.SetCertificateLifetime(std::chrono::seconds(1));
  NewWorker().Enroll();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  controller_.SetCertificateLifetime(std::chrono::hours(24 * 90));
  WorkerIdentity& restarted = NewWorker();
  EXPECT_EQ(restarted.Enroll().Outcome, EnrollmentOutcome::Issued);
  EXPECT_EQ(controller_.RequestsTo("/worker/join").size(), 2u);
  EXPECT_NE(restarted.LogText().find("Worker certificate at " +
                                     restarted.bound_options.ClientCertificatePath +
                                     " is expired (NotAfter="),
            std::string::npos)
      << restarted.LogText();
}

// A token of only spaces and tabs counts as blank. The CA chain is still fetched first, then
// enrollment throws before any join request, and no certificate becomes current.
TEST_F(EnrollmentTest, BlankJoinTokenFailsAfterTheCaFetchBeforeAnyJoin) {
  host::WorkerOptions o = OptionsFor(dir_, &controller_);
  o.JoinToken = "  \t ";
  WorkerIdentity& worker = NewWorker(o);
  try {
    worker.Enroll();
    FAIL() << "enrolled";
  } catch (const platform::InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "No join token configured; worker cannot enroll.");
  }
  EXPECT_EQ(Paths(), std::vector<std::string>{"GET /worker/ca-chain"});
  EXPECT_EQ(worker.enrollment.Current(), nullptr);
}

// Three join faults are tried. A JSON null body raises InvalidOperationError with the given text,
// while an HTTP 401 and a refused connection raise the client's HttpRequestError. In every case
// nothing is stored and nothing is current.
TEST_F(EnrollmentTest, JoinFailures) {
  struct Case {
    Fault fault;
    const char* invalid_operation;  // else a request error of the client
  };
  for (const Case& c :
       {Case{Fault{FaultKind::JsonNull}, "Controller join response was empty."},
        Case{Fault{FaultKind::Status, 401}, nullptr}, Case{Fault{FaultKind::Refuse}, nullptr}}) {
    // Each pass installs its own fault on /worker/join before creating its worker.
    controller_.SetFault("/worker/join", c.fault);
    WorkerIdentity& worker = NewWorker();
    try {
      worker.Enroll();
      // ADD_FAILURE, unlike FAIL, does not return from the test, so the loop continues and the
      // checks below still run.
      ADD_FAILURE() << "enrolled";
    } catch (const platform::InvalidOperationError& e) {
      EXPECT_STREQ(e.what(), c.invalid_operation);
    } catch (const platform::http::client::HttpRequestError& e) {
      EXPECT_EQ(c.invalid_operation, nullptr) << e.what();
    }
    EXPECT_EQ(worker.enrollment.Current(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(worker.bound_options.ClientCertificatePath));
  }
}

// Renewing before any enrollment throws instead of returning nullopt.
TEST_F(EnrollmentTest, RenewalBeforeEnrollmentIsRefused) {
  WorkerIdentity& worker = NewWorker();
  try {
    worker.Renew();
    FAIL() << "renewed";
  } catch (const platform::InvalidOperationError& e) {
    EXPECT_STREQ(e.what(),
                 "Renewal called with no current certificate. Run EnsureEnrolledAsync first.");
  }
}

TEST_F(EnrollmentTest, CertificateOutsideTheThresholdIsNotRenewed) {
  WorkerIdentity& worker = NewWorker();
  worker.Enroll();  // 90 days, threshold 30
  // nullopt means no renewal was due, and the controller receives no renew request.
  EXPECT_EQ(worker.Renew(), std::nullopt);
  EXPECT_TRUE(controller_.RequestsTo("/worker/renew-certificate").empty());
}

// A 20-day lifetime places the certificate inside the threshold right after enrollment. Renew
// therefore sends a request authenticated with the issued certificate and carrying a CSR for a new
// key.
TEST_F(EnrollmentTest, DueCertificateIsRenewedOverMutualTls) {
  controller_.SetCertificateLifetime(std::chrono::hours(24 * 20));
  WorkerIdentity& worker = NewWorker();
  const Certificate issued = worker.Enroll().Certificate;
  // The sidecar bytes are captured before renewal to show that renewal leaves them unchanged.
  const std::string sidecar = platform::ReadFileBytes(worker.bound_options.WorkerIdentityPath);

  const std::optional<EnrollmentResult> renewed = worker.Renew();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->Outcome, EnrollmentOutcome::Renewed);
  EXPECT_EQ(Counter("tallwick.worker.enrollment_renewed_total"), 1);
  EXPECT_NE(renewed->Certificate, issued);
  EXPECT_EQ(*worker.enrollment.Current(), renewed->Certificate);
  const RecordedRequest request = controller_.RequestsTo("/worker/renew-certificate").at(0);
  ASSERT_TRUE(request.client_certificate.has_value());
  EXPECT_EQ(*request.client_certificate, issued);
  const auto csr = platform::crypto::CertificateRequest::FromPem(std::string(
      boost::json::parse(request.body).as_object().at("CertificateSigningRequestPem").as_string()));
  EXPECT_EQ(csr.Subject(), "CN=worker-7");
  EXPECT_FALSE(csr.GetPublicKey() == issued.GetPublicKey());  // a new key

  // The file holds the renewed certificate; the sidecar is untouched.
  EXPECT_EQ(LoadStored(worker.bound_options), renewed->Certificate);
  EXPECT_EQ(Mode(worker.bound_options.ClientCertificatePath), 0600u);
  EXPECT_EQ(platform::ReadFileBytes(worker.bound_options.WorkerIdentityPath), sidecar);
  EXPECT_NE(worker.LogText().find("Renewed worker certificate via mTLS (thumbprint " +
                                  renewed->Certificate.Thumbprint() + ", expires "),
            std::string::npos);
}

// Two renewals start together on one io_context. The 300 ms signing delay keeps the first request
// in flight while the second one begins. Exactly one renew request reaches the controller, and one
// of the two results is nullopt.
TEST_F(EnrollmentTest, TwoOverlappingRenewalsMakeOneRequest) {
  controller_.SetCertificateLifetime(std::chrono::hours(24 * 20));
  WorkerIdentity& worker = NewWorker();
  worker.Enroll();
  // The renewed certificate gets 90 days, which places it outside the threshold once it is
  // current.
  controller_.SetCertificateLifetime(std::chrono::hours(24 * 90));
  controller_.SetSigningDelay(std::chrono::milliseconds(300));

  std::vector<std::optional<EnrollmentResult>> results;
  auto renew = [&]() -> boost::asio::awaitable<void> {
    auto client = worker.clients.CreateClient(host::kControllerClient);
    results.push_back(co_await worker.enrollment.RenewIfNeededAsync(client, {}));
  };
  boost::asio::co_spawn(worker.io, renew(), boost::asio::detached);
  boost::asio::co_spawn(worker.io, renew(), boost::asio::detached);
  // asio requires restart before run can be called again on an io_context that has stopped; run
  // returns once both coroutines have finished.
  worker.io.restart();
  worker.io.run();

  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(controller_.RequestsTo("/worker/renew-certificate").size(), 1u);
  EXPECT_EQ(std::count(results.begin(), results.end(), std::nullopt), 1);
}

// Every GET to /test/closing is answered with close_connection set, so later requests need new TLS
// connections. Connections opened after renewal must present the renewed certificate.
TEST_F(EnrollmentTest, ConnectionsOpenedAfterARenewalPresentTheRenewedCertificate) {
  controller_.SetCertificateLifetime(std::chrono::hours(24 * 20));
  WorkerIdentity& worker = NewWorker();
  const Certificate issued = worker.Enroll().Certificate;
  controller_.Map("GET", "/test/closing", true, [](const RecordedRequest&) {
    return FakeResponse{
        .status = 200, .content_type = "text/plain", .body = "", .close_connection = true};
  });
  auto get = [&](const char* path) -> boost::asio::awaitable<void> {
    auto client = worker.clients.CreateClient(host::kControllerClient);
    platform::http::client::HttpClientRequest request;
    request.uri = path;
    auto response = co_await client.SendAsync(std::move(request));
    co_await response.ReadBodyToEndAsync();
  };
  worker.Run(get("/test/closing"));
  const Certificate renewed = worker.Renew()->Certificate;
  worker.Run(get("/test/closing"));  // the renewal's connection may be reused once
  worker.Run(get("/test/closing"));

  const std::vector<RecordedRequest> seen = controller_.RequestsTo("/test/closing");
  ASSERT_EQ(seen.size(), 3u);
  // Only the first and third requests are checked for their certificate, because the second may
  // travel on the renewal's connection.
  EXPECT_EQ(seen[0].client_certificate, issued);
  EXPECT_EQ(seen[2].client_certificate, renewed);
  // The third request must use a connection opened after that one.
  EXPECT_NE(seen[1].connection, seen[2].connection);
}

// A controller with an intermediate serves a two-certificate chain. The pin is the root's
// thumbprint, while the worker's certificate is issued by the intermediate, and renewal over
// mutual TLS still presents the issued certificate.
TEST(EnrollmentThroughAnIntermediate, ChainTextEndsWithTheRootWhichIsPinned) {
  FakeController::Options options = ControllerOptions();
  options.with_intermediate = true;
  FakeController controller(options);
  controller.SetCertificateLifetime(std::chrono::hours(24 * 20));
  const TempDir dir;
  WorkerIdentity worker(OptionsFor(dir, &controller));
  const EnrollmentResult issued = worker.Enroll();
  EXPECT_EQ(issued.Outcome, EnrollmentOutcome::Issued);
  EXPECT_EQ(worker.trust_store.Chain()->size(), 2u);
  EXPECT_EQ(worker.trust_store.PinnedThumbprint(), controller.RootThumbprint());
  EXPECT_EQ(issued.Certificate.Issuer(), controller.IssuingCa().Authority().Subject());
  // Mutual TLS with a certificate of the intermediate, to a server of the intermediate.
  const std::optional<EnrollmentResult> renewed = worker.Renew();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(controller.RequestsTo("/worker/renew-certificate").at(0).client_certificate,
            issued.Certificate);
}

}  // namespace
}  // namespace tallwick::worker::security
