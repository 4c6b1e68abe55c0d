#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fixtures/fixture_files.h"
#include "models/json/app_json_serializer_context.h"

// Counts the allocations of this test binary, so that a test can tell whether constructing a value
// allocates.
namespace {
// Only the difference between two loads taken around a single-threaded construction is read, so
// relaxed ordering is enough.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Every scalar allocation in the binary lands here, including gtest's and the serializer's, which
// is why the counter is read only directly around the construction being measured. A zero-byte
// request asks malloc for one byte so that a usable pointer can come back, and a failed malloc
// throws bad_alloc as operator new must.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// Array allocations forward to the scalar form, so they are counted once each as well.
void* operator new[](std::size_t size) {
  return operator new(size);
}
// Not inlined: the compiler would otherwise see free() meet a pointer from operator new.
[[gnu::noinline]] void operator delete(void* block) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block) noexcept {
  std::free(block);
}
// The sized forms are replaced as well, so every delete path releases the malloc'd block with
// free().
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}

namespace tallwick::models {
namespace {

// The allocations made while constructing one T with its defaults.
template <class T>
std::size_t AllocationsOfADefault() {
  // Nothing else runs between the two loads, so any nonzero difference comes from constructing T
  // and its members. Destruction happens after the second load, so frees cannot affect the result.
  const std::size_t before = g_allocations.load();
  const T value{};
  const std::size_t after = g_allocations.load();
  (void)value;
  return after - before;
}

const AppJsonSerializerContext& Ctx() {
  return AppJsonSerializerContext::Default();
}

TEST(AppJsonWrite, FreshStatusReportWritesEveryMemberIncludingNull) {
  EXPECT_EQ(Ctx().Serialize(WorkerStatusUpdateModel{}),
            R"({"WorkerId":"00000000-0000-0000-0000-000000000000","Status":0,)"
            R"("AppliedConfigGeneration":0,"AppliedCertificateGeneration":0,"LastError":null})");
  WorkerStatusUpdateModel report;
  report.WorkerId = Guid::Parse("ABCDEF01-2345-6789-ABCD-EF0123456789");
  report.Status = WorkerStatusModel::Degraded;
  report.AppliedConfigGeneration = 12;
  report.AppliedCertificateGeneration = -1;
  report.LastError = "Route x: cluster \"y\" missing; <b>";
  EXPECT_EQ(Ctx().Serialize(report),
            R"({"WorkerId":"abcdef01-2345-6789-abcd-ef0123456789","Status":8,)"
            R"("AppliedConfigGeneration":12,"AppliedCertificateGeneration":-1,)"
            R"("LastError":"Route x: cluster \u0022y\u0022 missing; \u003Cb\u003E"})");
}

TEST(AppJsonWrite, JoinRequestCarriesRolesAsIntegerAndPemLineBreaksEscaped) {
  WorkerJoinWithCsrRequestModel join;
  join.JoinToken = "tok";
  join.Roles = NodeRoleModel::FrontendWorker;
  join.CertificateSigningRequestPem = "-----BEGIN CERTIFICATE REQUEST-----\nAB+/=\n";
  EXPECT_EQ(
      Ctx().Serialize(join),
      R"({"JoinToken":"tok","WorkerName":"","Roles":2,)"
      R"("CertificateSigningRequestPem":"-----BEGIN CERTIFICATE REQUEST-----\nAB\u002B/=\n"})");
  join.Roles = CombineFlags(NodeRoleModel::Controller, NodeRoleModel::FrontendWorker);
  join.WorkerName = std::nullopt;
  EXPECT_NE(Ctx().Serialize(join).find(R"("WorkerName":null,"Roles":3,)"), std::string::npos);
}

// 'Z' is rewritten as +00:00. Trailing zeros of the fraction are dropped (.1200000 becomes .12),
// but a single 100 ns tick (.0000001) is kept. The offsets -03:30 and +14:00 survive unchanged,
// and members absent from the input are written with their defaults.
TEST(AppJsonWrite, GuidsAndTimestampsAreWrittenInCanonicalForm) {
  const auto ca = Ctx().Deserialize<UpstreamCaModel>(
      R"({"UpstreamCaId":"ABCDEF01-2345-6789-ABCD-EF0123456789",)"
      R"("NotBefore":"2026-05-01T10:00:00Z","NotAfter":"2026-05-01T10:00:00.1200000-03:30",)"
      R"("CreatedAt":"2026-05-01T10:00:00.0000001+14:00"})");
  EXPECT_EQ(
      Ctx().Serialize(*ca),
      R"({"UpstreamCaId":"abcdef01-2345-6789-abcd-ef0123456789",)"
      R"("SiteId":"00000000-0000-0000-0000-000000000000","Pem":"","Subject":"",)"
      R"("ThumbprintSha256":"","NotBefore":"2026-05-01T10:00:00+00:00",)"
      R"("NotAfter":"2026-05-01T10:00:00.12-03:30","CreatedAt":"2026-05-01T10:00:00.0000001+14:00"})");
}

// Writing, reading back and writing again must give identical text. rfind(prefix, 0) == 0 is a
// starts-with check. The absence of newlines, ": " and ", \"" proves there is no indentation or
// spacing.
TEST(AppJsonWrite, BootstrapRoundTripIsStable) {
  const auto first = Ctx().Deserialize<WorkerBootstrapModel>(
      tallwick::testing::ReadFixture("bootstrap/sample-bootstrap.json"));
  const std::string once = Ctx().Serialize(*first);
  const std::string twice = Ctx().Serialize(*Ctx().Deserialize<WorkerBootstrapModel>(once));
  EXPECT_EQ(once, twice);
  // Members in declaration order, nulls written, compact.
  EXPECT_EQ(once.rfind(R"({"WorkerId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","RegionId":)", 0), 0u);
  EXPECT_NE(once.find(R"("RegionId":null,"RegionCode":"eu-west","AcmeDirectoryUrl")"),
            std::string::npos);
  EXPECT_NE(once.find(R"("DisplayName":"Shop \u00E9 \u003Cmain\u003E")"), std::string::npos);
  EXPECT_EQ(once.find('\n'), std::string::npos);
  EXPECT_EQ(once.find("\": "), std::string::npos);
  EXPECT_EQ(once.find(", \""), std::string::npos);
  EXPECT_NE(once.find(R"("Telemetry":{"EnableWorkerForwarding":true}})"), std::string::npos);
}

// The Hub profile switches member names to camelCase. CertificateUpdated is written as 1, and the
// unset ids are written as null.
TEST(AppJsonWrite, HubProfileWritesCamelCaseNames) {
  NotificationHintModel hint;
  hint.EventType = NotificationEventTypeModel::CertificateUpdated;
  std::string out;
  Ctx().Serialize(hint, out, JsonProfile::Hub());
  EXPECT_EQ(
      out,
      R"({"schemaVersion":0,"eventType":1,"siteId":null,"certificateId":null,"generation":0})");
}

// The list members of SiteModel default to empty and write [], whereas WafRuleModel's SourceCidrs
// and Methods default to null.
TEST(AppJsonWrite, DefaultConstructedModelsHaveEmptyListsNotNull) {
  const std::string site = Ctx().Serialize(SiteModel{});
  for (const char* member : {R"("HostNames":[])", R"("Routes":[])", R"("Clusters":[])",
                             R"("WafRules":[])", R"("UpstreamCertificateAuthorities":[])"}) {
    EXPECT_NE(site.find(member), std::string::npos) << member;
  }
  EXPECT_NE(Ctx().Serialize(WafRuleModel{}).find(R"("SourceCidrs":null,"Methods":null)"),
            std::string::npos);
}

// Each listed model must construct without a single allocation, yet the cluster's default policy
// is still readable and still written. An explicit JSON null deserializes to no value and writes
// back as null rather than reverting to the default, and an assignment replaces the default.
TEST(AppJsonWrite, DefaultConstructedModelsAllocateNothingAndWriteTheirDefaults) {
  EXPECT_EQ(AllocationsOfADefault<ClusterModel>(), 0u);
  EXPECT_EQ(AllocationsOfADefault<RouteModel>(), 0u);
  EXPECT_EQ(AllocationsOfADefault<DestinationModel>(), 0u);
  EXPECT_EQ(AllocationsOfADefault<WafRuleModel>(), 0u);
  EXPECT_EQ(AllocationsOfADefault<UpstreamCaModel>(), 0u);
  EXPECT_EQ(AllocationsOfADefault<SiteModel>(), 0u);
  EXPECT_EQ(AllocationsOfADefault<CertificateBundleModel>(), 0u);
  EXPECT_EQ(AllocationsOfADefault<WorkerBootstrapModel>(), 0u);

  // The default policy is still what readers see and what is written; null stays null.
  ClusterModel cluster;
  EXPECT_EQ(cluster.LoadBalancingPolicy, "PowerOfTwoChoices");
  EXPECT_NE(Ctx().Serialize(cluster).find(R"("LoadBalancingPolicy":"PowerOfTwoChoices")"),
            std::string::npos);
  const auto null_policy = Ctx().Deserialize<ClusterModel>(R"({"LoadBalancingPolicy":null})");
  EXPECT_FALSE(null_policy->LoadBalancingPolicy.has_value());
  EXPECT_NE(Ctx().Serialize(*null_policy).find(R"("LoadBalancingPolicy":null)"), std::string::npos);
  cluster.LoadBalancingPolicy = "RoundRobin";
  EXPECT_EQ(cluster.LoadBalancingPolicy.value_or(""), "RoundRobin");
}

}  // namespace
}  // namespace tallwick::models
