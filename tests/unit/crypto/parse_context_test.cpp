#include "platform/crypto/parse_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/test_ca.h"
#include "platform/crypto/certificate.h"
#include "platform/crypto/chain_verifier.h"
#include "platform/crypto/private_key.h"

namespace tallwick::platform::crypto {
namespace {

using testing::TestCa;

TEST(ParallelParseScope, EachThreadParsesInAContextOfItsOwnAndGivesItBack) {
  EXPECT_EQ(CurrentParseContext(), nullptr);
  constexpr int kThreads = 4;
  std::vector<OSSL_LIB_CTX*> seen(kThreads);
  {
    std::mutex mutex;
    std::condition_variable all_in;
    int holding = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const ParallelParseScope scope;
        seen[i] = CurrentParseContext();
        std::unique_lock lock(mutex);  // all scopes held at once
        if (++holding == kThreads) all_in.notify_all();
        all_in.wait(lock, [&] { return holding == kThreads; });
      });
    }
  }
  EXPECT_EQ(std::set<OSSL_LIB_CTX*>(seen.begin(), seen.end()).size(), std::size_t{kThreads});
  EXPECT_EQ(std::count(seen.begin(), seen.end(), nullptr), 0);
  {
    const ParallelParseScope scope;  // a context given back is taken again
    OSSL_LIB_CTX* const outer = CurrentParseContext();
    EXPECT_NE(outer, nullptr);
    {
      const ParallelParseScope nested;
      EXPECT_NE(CurrentParseContext(), outer);
    }
    EXPECT_EQ(CurrentParseContext(), outer);
  }
  EXPECT_EQ(CurrentParseContext(), nullptr);
}

// Certificates parsed in a pool context outlive the thread and the scope that parsed them, and
// work with keys and chains of the default context.
TEST(ParallelParseScope, CertificatesParsedInAScopeStayUsableAfterIt) {
  const TestCa root = TestCa::CreateRoot();
  const TestCa intermediate = root.CreateIntermediate("Tallwick Test Intermediate");
  const Certificate issued = intermediate.IssueServer({"parsed.example"});
  const std::string leaf_pem = issued.ToPem();
  const PrivateKey key = *issued.GetPrivateKey();

  std::optional<Certificate> parsed;
  std::jthread([&] {
    const ParallelParseScope scope;
    parsed = Certificate::FromPem(leaf_pem).WithPrivateKey(key);
  }).join();

  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Thumbprint(), issued.Thumbprint());
  EXPECT_EQ(parsed->DnsNames(), std::vector<std::string>{"parsed.example"});
  EXPECT_TRUE(parsed->GetPublicKey() == key.GetPublicKey());
  const ChainVerificationResult verdict =
      VerifyChain(*parsed, CertificateCollection{intermediate.Authority()},
                  CertificateCollection{root.Authority()});
  EXPECT_TRUE(verdict.Valid()) << verdict.error;
}

}  // namespace
}  // namespace tallwick::platform::crypto
