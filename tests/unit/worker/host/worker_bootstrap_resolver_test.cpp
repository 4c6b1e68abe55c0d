/*
 * Tests WorkerBootstrapResolver, which picks one provisioning source and turns the bound
 * WorkerOptions into shared ResolvedWorkerOptions. The expected precedence runs from an identity
 * sidecar with a non-blank controller URL, to an inline join bundle, to the bundle file, and
 * finally to the Worker config section itself. Each choice is also checked through the last log
 * message. Every test uses a fresh temporary directory for the sidecar and bundle file, and a
 * fixed clock so bundle expiry is judged against a known instant.
 */
#include "worker/host/worker_bootstrap_resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/memory_log_sink.h"
#include "models/join_bundle.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "worker/security/worker_identity_store.h"

namespace tallwick::worker::host {
namespace {

namespace fs = std::filesystem;
using platform::DateTimeOffset;

// Returns the same instant on every call, so expiry comparisons in the tests are exact.
class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(DateTimeOffset now) : now_(now) {}
  DateTimeOffset UtcNow() const override { return now_; }

 private:
  DateTimeOffset now_;
};

// BundleErrors sets bundle expiries at and just before this instant.
const DateTimeOffset kNow = *DateTimeOffset::TryParseIso8601("2026-06-01T12:00:00Z");

// ca becomes the bundle's pin; the defaults give a valid, unexpired bundle.
std::string MakeBundle(const std::string& exp = "2030-01-01T00:00:00Z", const std::string& ca = "",
                       const std::string& url = "https://bundle.example:7001") {
  return models::WorkerJoinBundle::Base64UrlEncode(
      R"({"url":")" + url + R"(","token":"bundle-token","exp":")" + exp + R"(","ca":")" + ca +
      R"(","regionId":"9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d","regionCode":"eu","pool":"edge","caPem":""})");
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("resolver-" + platform::Guid::NewGuid().ToStringN());
    fs::create_directories(dir_);
    options_.WorkerIdentityPath = (dir_ / "worker-identity.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteSidecar(const std::string& json) { std::ofstream(options_.WorkerIdentityPath) << json; }
  std::string WriteBundleFile(const std::string& text) {
    const auto path = (dir_ / "join-bundle").string();
    std::ofstream(path) << text;
    return path;
  }

  // Builds a new store and resolver on each call. Every call therefore rereads the sidecar and
  // bundle files and sees options_ exactly as the test has just set it.
  std::shared_ptr<const ResolvedWorkerOptions> Resolve(DateTimeOffset now = kNow) {
    security::WorkerIdentityStore store(options_, logs_.factory.CreateLogger("store"));
    FixedClock clock(now);
    WorkerBootstrapResolver resolver(options_, store, clock,
                                     logs_.factory.CreateLogger("resolver"));
    return resolver.Resolve();
  }
  // Returns the InvalidOperationError text, or the fixed marker when resolving succeeds. Any other
  // exception type escapes and fails the test.
  std::string ResolveError(DateTimeOffset now = kNow) {
    try {
      Resolve(now);
    } catch (const platform::InvalidOperationError& e) {
      return e.what();
    }
    return "no error";
  }

  fs::path dir_;
  WorkerOptions options_;
  testing::CapturedLogs logs_;
};

// A complete sidecar whose regionCode is blank, so the configured region code is used instead.
constexpr const char* kSidecar =
    R"({"controllerUrl":"https://sidecar.example/","caThumbprintSha256":"CAFE","caPem":"",)"
    R"("workerId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","regionId":"00000000-0000-0000-0000-000000000000",)"
    R"("regionCode":" ","pool":"sidecar-pool","enrolledAt":"2026-01-01T00:00:00+00:00"})";

// The unparseable inline bundle shows the bundle is never decoded once the sidecar supplies a
// controller. Region code and join token come from the options, while the pin and pool come from
// the sidecar.
TEST_F(ResolverTest, SidecarWinsAndTheBundleIsNotEvenDecoded) {
  WriteSidecar(kSidecar);
  options_.JoinBundle = "!!! not a bundle !!!";
  options_.RegionCode = "configured";
  options_.JoinToken = "configured-token";
  const auto r = Resolve();
  EXPECT_EQ(r->ControllerBaseUrl.ToString(), "https://sidecar.example/");
  EXPECT_EQ(r->ControllerCaThumbprint, "CAFE");
  EXPECT_EQ(r->RegionCode, "configured");
  EXPECT_EQ(r->Pool, "sidecar-pool");
  EXPECT_EQ(r->JoinToken, "configured-token");
  EXPECT_EQ(logs_.sink->Messages().back(), "Loaded worker identity from " +
                                               options_.WorkerIdentityPath +
                                               "; controller=https://sidecar.example/.");
}

// A blank controllerUrl makes the sidecar unusable, so the token, region and pool all come from
// the bundle.
TEST_F(ResolverTest, SidecarWithoutControllerFallsThroughToTheBundle) {
  WriteSidecar(R"({"controllerUrl":"  ","pool":"x"})");
  options_.JoinBundle = MakeBundle();
  const auto r = Resolve();
  EXPECT_EQ(r->ControllerBaseUrl.ToString(), "https://bundle.example:7001/");
  EXPECT_EQ(r->JoinToken, "bundle-token");
  EXPECT_EQ(r->RegionId.ToString(), "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");
  EXPECT_EQ(r->RegionCode, "eu");
  EXPECT_EQ(r->Pool, "edge");
  EXPECT_EQ(logs_.sink->Messages().back(),
            "Loaded join bundle (controller=https://bundle.example:7001, "
            "exp=2030-01-01T00:00:00.0000000+00:00). Will enroll and persist identity sidecar.");
}

// The inline bundle is read first, so the garbage file is never reached. A blank inline value
// defers to the file, and white space and newlines around the file's text are trimmed before
// decoding.
TEST_F(ResolverTest, InlineBundleBeatsTheFileAndBlankInlineUsesTheFile) {
  options_.JoinBundlePath = WriteBundleFile("garbage that would fail");
  options_.JoinBundle = MakeBundle();
  EXPECT_EQ(Resolve()->JoinToken, "bundle-token");

  for (const char* blank : {" \t ", "\xC2\xA0\xE3\x80\x80"}) {
    options_.JoinBundle = blank;
    options_.JoinBundlePath = WriteBundleFile("\n" + MakeBundle("2031-01-01T00:00:00Z") + "\n");
    EXPECT_EQ(Resolve()->JoinToken, "bundle-token") << blank;
  }
  // A bundle file saved with a UTF-8 byte-order mark, Unicode white space around the text.
  options_.JoinBundlePath = WriteBundleFile("\xEF\xBB\xBF\xE2\x80\x83" +
                                            MakeBundle("2031-01-01T00:00:00Z") + "\xC2\xA0\r\n");
  EXPECT_EQ(Resolve()->ControllerBaseUrl.ToString(), "https://bundle.example:7001/");
}

// Even an empty pin from the bundle replaces the configured thumbprint rather than falling back to
// it.
TEST_F(ResolverTest, BlankBundlePinClearsTheConfiguredPin) {
  options_.ControllerCaThumbprint = "CONFIGURED";
  options_.JoinBundle = MakeBundle("2030-01-01T00:00:00Z", "");
  EXPECT_TRUE(platform::IsBlank(Resolve()->ControllerCaThumbprint));
  options_.JoinBundle = MakeBundle("2030-01-01T00:00:00Z", "BUNDLEPIN");
  EXPECT_EQ(Resolve()->ControllerCaThumbprint, "BUNDLEPIN");
}

// An expiry equal to the clock's instant already counts as expired. The +02:00 expiry lies half a
// second before that instant and is refused too, with its offset kept in the message. A bundle
// missing its token is reported as malformed, with the decoder's reason embedded.
TEST_F(ResolverTest, BundleErrors) {
  options_.JoinBundle = MakeBundle("2026-06-01T12:00:00Z");
  EXPECT_EQ(
      ResolveError(),
      "Worker join bundle expired at 2026-06-01T12:00:00.0000000+00:00; request a fresh one.");
  options_.JoinBundle = MakeBundle("2026-06-01T13:59:59.5+02:00");
  EXPECT_EQ(
      ResolveError(),
      "Worker join bundle expired at 2026-06-01T13:59:59.5000000+02:00; request a fresh one.");
  options_.JoinBundle = models::WorkerJoinBundle::Base64UrlEncode(R"({"url":"u"})");
  EXPECT_EQ(
      ResolveError(),
      "Worker join bundle is malformed (Join bundle is missing 'token'.); provide a fresh bundle "
      "from the controller.");
}

// With no sidecar or bundle, the default controller URL from the options is used. A blank URL or a
// relative one throws, and the blank case's message names each source checked.
TEST_F(ResolverTest, SectionAsTheSource) {
  const auto r = Resolve();
  EXPECT_EQ(r->ControllerBaseUrl.ToString(), "https://127.0.0.1:7001/");
  EXPECT_EQ(logs_.sink->Messages().back(),
            "No identity sidecar or join bundle present; using Worker: config section "
            "(controller=https://127.0.0.1:7001).");

  options_.ControllerBaseUrl = "";
  EXPECT_EQ(ResolveError(),
            "Worker has no provisioning source: no identity sidecar at '" +
                options_.WorkerIdentityPath +
                "', no join bundle at '' (or via Worker__JoinBundle env var), and "
                "Worker:ControllerBaseUrl is not configured. Either run `dpkg-reconfigure "
                "tallwick-worker` to paste a bundle, or set Worker__ControllerBaseUrl + "
                "Worker__JoinToken in /opt/tallwick/worker/environment.");

  options_.ControllerBaseUrl = "controller.local/api";
  EXPECT_EQ(ResolveError(),
            "ControllerBaseUrl 'controller.local/api' is not a valid absolute URI.");
}

// BuildResolvedOptions can be called without a resolver, and it rejects a URL made only of spaces.
TEST_F(ResolverTest, BuildResolvedOptionsRefusesBlankUrl) {
  WorkerOptions o;
  o.ControllerBaseUrl = "   ";
  EXPECT_THROW(WorkerBootstrapResolver::BuildResolvedOptions(o), platform::InvalidOperationError);
}

// The bundle supplies its own controller, token and pool, yet these three bound fields keep their
// values, so results go only into the returned object.
TEST_F(ResolverTest, TheBoundOptionsAreNeverChanged) {
  options_.JoinBundle = MakeBundle();
  const WorkerOptions before = options_;
  Resolve();
  EXPECT_EQ(options_.ControllerBaseUrl, before.ControllerBaseUrl);
  EXPECT_EQ(options_.JoinToken, before.JoinToken);
  EXPECT_EQ(options_.Pool, before.Pool);
}

}  // namespace
}  // namespace tallwick::worker::host
