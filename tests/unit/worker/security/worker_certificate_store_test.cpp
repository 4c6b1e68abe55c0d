/*
 * Exercises the worker certificate store through a WorkerIdentity built over a temporary
 * directory, with a test root authority issuing the certificates. The tests cover saving a client
 * certificate and loading it back, the warning when no protection key is set, refusing a
 * certificate without its key, each way TryLoad returns nothing, and the renewal threshold. Every
 * test calls Worker() first, because Path() and Save read the worker it creates. Each Worker()
 * call replaces the previous worker, so a loop gets a fresh store and fresh logs on every pass.
 * Files are placed with TempDir::Write at data/worker-cert.pfx, the same file Path() names.
 */
#include "worker/security/worker_certificate_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixtures/test_ca.h"
#include "platform/core/errors.h"
#include "platform/core/file_io.h"
#include "platform/crypto/pkcs12.h"
#include "unit/worker/security/security_fixture.h"

namespace tallwick::worker::security {
namespace {

using namespace testing;
using platform::DateTimeOffset;
using platform::TimeSpan;
using platform::crypto::Certificate;
using tallwick::testing::DaysFromNow;
using tallwick::testing::TempDir;
using tallwick::testing::TestCa;

// One temporary directory and one root authority last for the whole test, while the worker under
// test is rebuilt by each Worker() call.
class CertificateStoreTest : public ::testing::Test {
 public:
  // Defaults to the shared protection key; an empty string or nullopt selects the unprotected
  // write. worker_ owns the new identity, so a reference returned by an earlier call dangles after
  // the next call.
  WorkerIdentity& Worker(std::optional<std::string> protection_key = kProtectionKey) {
    // No controller is passed; these tests only touch local files.
    host::WorkerOptions o = OptionsFor(dir_, nullptr);
    o.ClientCertificateProtectionKey = std::move(protection_key);
    worker_ = std::make_unique<WorkerIdentity>(o);
    return *worker_;
  }
  void Save(WorkerIdentity& w, const Certificate& certificate) {
    // Runs the asynchronous save to completion, so an exception from the store reaches the caller,
    // as the refusal test relies on.
    w.Run(w.certificate_store.SaveAsync(certificate, {}));
  }
  // Valid only after Worker() has created worker_.
  const std::string& Path() const { return worker_->bound_options.ClientCertificatePath; }

  TempDir dir_;
  TestCa ca_ = TestCa::CreateRoot();
  std::unique_ptr<WorkerIdentity> worker_;
};

TEST_F(CertificateStoreTest, SavedCertificateLoadsBackWithItsKeyAndModeOwnerOnly) {
  WorkerIdentity& w = Worker();
  // An older file with wider permissions and a stale temporary file stand in the way.
  dir_.Write("data/worker-cert.pfx", "old");
  ::chmod(Path().c_str(), 0644);
  // A leftover temporary file must not block the save, and it must be gone afterwards.
  dir_.Write("data/worker-cert.pfx.tmp", "stale");
  const Certificate certificate = ca_.IssueClient("worker-7");
  Save(w, certificate);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // Only the permission bits are compared; 0600 is owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(Path() + ".tmp"));
  const std::optional<Certificate> loaded = w.certificate_store.TryLoad();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, certificate);
  EXPECT_TRUE(loaded->HasPrivateKey());
  // A protected save logs nothing; compare the warning in the next test.
  EXPECT_EQ(w.LogText(), "");
  // Written under the protection key: it does not open without it.
  const std::string bytes = platform::ReadFileBytes(Path());
  // Opening with no password must fail with CryptoError, which shows the file is encrypted under
  // the key.
  EXPECT_THROW(platform::crypto::ReadPkcs12(
                   platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()),
                   std::nullopt),
               platform::CryptoError);
}

// An empty key and an absent key take the same path: the file is written without a password,
// exactly one warning names the path, and the file still loads.
TEST_F(CertificateStoreTest, EmptyOrAbsentProtectionKeyWritesWithoutPasswordAndWarns) {
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    WorkerIdentity& w = Worker(key);
    Save(w, ca_.IssueClient("worker-7"));
    EXPECT_EQ(w.LogText(), "Persisting worker certificate at " + Path() +
                               " without a protection key. Set "
                               "Worker:ClientCertificateProtectionKey in production.\n");
    EXPECT_TRUE(w.certificate_store.TryLoad().has_value());
  }
}

TEST_F(CertificateStoreTest, CertificateWithoutKeyIsRefused) {
  WorkerIdentity& w = Worker();
  try {
    Save(w, ca_.IssueClient("worker-7").WithoutPrivateKey());
    // Reached only if Save returned normally.
    FAIL() << "saved";
  } catch (const platform::InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "Cannot persist a certificate without its private key.");
  }
  // The refusal happens before anything is written, so no file exists afterwards.
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

// Each case starts from an empty data directory and a new worker, arranges one kind of absent or
// bad file, and expects TryLoad to return nullopt. The missing case logs nothing; every other case
// logs exactly one line, matched as a prefix so that values such as the expiry time may vary.
TEST_F(CertificateStoreTest, TryLoadOutcomes) {
  struct Case {
    const char* name;
    std::function<void(CertificateStoreTest&)> arrange;
    std::string log;  // the one expected line, after the path
  };
  const std::vector<Case> cases = {
      {"missing", [](CertificateStoreTest&) {}, ""},
      {"expired",
       [](CertificateStoreTest& t) {
         tallwick::testing::LeafOptions o;
         // The validity period ended a day ago, so the file parses but the certificate is expired.
         o.not_before = DaysFromNow(-10);
         o.not_after = DaysFromNow(-1);
         t.Save(*t.worker_, t.ca_.Issue(o));
       },
       " is expired (NotAfter="},
      {"written under another protection key",
       [](CertificateStoreTest& t) {
         // A well-formed PKCS#12 under the password "other" cannot be opened with the worker's key
         // and is reported exactly like garbage bytes.
         const platform::crypto::Bytes other =
             platform::crypto::WritePkcs12(t.ca_.IssueClient("w"), "other");
         t.dir_.Write("data/worker-cert.pfx", std::string(other.begin(), other.end()));
       },
       " could not be parsed; treating as missing."},
      {"damaged", [](CertificateStoreTest& t) { t.dir_.Write("data/worker-cert.pfx", "garbage"); },
       " could not be parsed; treating as missing."},
      {"unreadable (a directory)",
       [](CertificateStoreTest& t) {
         // A directory at the file path makes reading fail, which is reported apart from parse
         // failures.
         std::filesystem::create_directories(t.dir_.Path() / "data" / "worker-cert.pfx");
       },
       " could not be read; treating as missing."},
  };
  for (const Case& c : cases) {
    // Clears whatever the previous case left, including the directory created by the last case.
    std::filesystem::remove_all(dir_.Path() / "data");
    WorkerIdentity& w = Worker();
    c.arrange(*this);
    EXPECT_EQ(w.certificate_store.TryLoad(), std::nullopt) << c.name;
    const std::vector<std::string> lines = w.logs.sink->Messages();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // rfind(prefix, 0) == 0 is a starts-with test.
      EXPECT_EQ(lines[0].rfind("Worker certificate at " + Path() + c.log, 0), 0u)
          << c.name << ": " << lines[0];
    }
  }
}

// Renewal is due when the remaining time is at most the threshold. At exactly the threshold it is
// due, one tick earlier it is not, and at or after expiry it is due.
TEST_F(CertificateStoreTest, ShouldRenewIsInclusiveAtTheThreshold) {
  WorkerIdentity& w = Worker();
  const Certificate certificate = ca_.IssueClient("worker-7");
  const DateTimeOffset expiry = certificate.NotAfter();
  const TimeSpan threshold = w.options->CertificateRenewalThreshold;
  // Turns a span before expiry into "now"; at(TimeSpan()) asks at the expiry instant, and a
  // negative span asks after it.
  const auto at = [&](TimeSpan before_expiry) {
    return w.certificate_store.ShouldRenew(certificate, expiry.AddTicks(-before_expiry.Ticks()));
  };
  EXPECT_TRUE(at(threshold));
  EXPECT_FALSE(at(threshold + TimeSpan::FromTicks(1)));
  EXPECT_TRUE(at(TimeSpan()));
  EXPECT_TRUE(at(-TimeSpan::FromDays(1)));
}

}  // namespace
}  // namespace tallwick::worker::security
