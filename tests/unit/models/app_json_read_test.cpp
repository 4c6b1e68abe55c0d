/*
 * Checks how the default serializer context reads JSON into the worker, site and notification
 * models. A realistic fixture is read end to end. Empty objects then show each type's defaults,
 * and a parameterized table shows, for each value kind, which inputs are accepted and which throw
 * JsonError. Later tests fix null documents and null members, duplicate names, name matching under
 * the controller and hub profiles, the path and position an error reports, and the nesting depth
 * limit.
 */
#include <gtest/gtest.h>

#include "fixtures/fixture_files.h"
#include "models/json/app_json_serializer_context.h"
#include "platform/json/json_error.h"

namespace tallwick::models {
namespace {

using platform::json::JsonError;

const AppJsonSerializerContext& Ctx() {
  return AppJsonSerializerContext::Default();
}

Guid G(const char* text) {
  return Guid::Parse(text);
}

TEST(AppJsonRead, RealisticBootstrapEndToEnd) {
  const auto text = tallwick::testing::ReadFixture("bootstrap/sample-bootstrap.json");
  ASSERT_FALSE(text.empty());
  const auto b = Ctx().Deserialize<WorkerBootstrapModel>(text);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->WorkerId, G("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
  EXPECT_EQ(b->RegionCode, "eu-west");
  EXPECT_EQ(b->ConfigGeneration, 42);
  EXPECT_EQ(b->CertificateGeneration, 7);
  ASSERT_TRUE(b->Telemetry.has_value());
  EXPECT_TRUE(b->Telemetry->EnableWorkerForwarding);

  // Lists and their elements are both dereferenced, since either can be absent. A negative timeout
  // is kept as read, and members the fixture leaves out stay empty optionals.
  ASSERT_EQ(b->Sites->size(), 1u);
  const SiteModel& site = *(*b->Sites)[0];
  EXPECT_EQ(site.DisplayName, "Shop \xc3\xa9 <main>");
  EXPECT_EQ(site.HostNames->size(), 2u);
  EXPECT_EQ(*(*site.HostNames)[1], "*.shop.example.com");
  EXPECT_EQ(site.Status, ResourceStatusModel::Disabled);
  EXPECT_EQ(static_cast<int>(site.Features), 77);
  EXPECT_TRUE(HasFlag(site.Features, SiteFeatures::IgnoreOriginCertificateVerification));
  EXPECT_EQ(site.ActivityTimeoutSeconds, -1);
  EXPECT_FALSE(site.RegionId.has_value());
  EXPECT_FALSE(site.AcmeAccountEmail.has_value());

  const RouteModel& first = *(*site.Routes)[0];
  EXPECT_EQ(first.MatchPath, "/api/{**rest}");
  EXPECT_EQ(first.Order, -10);
  const RouteModel& second = *(*site.Routes)[1];
  EXPECT_EQ(second.MatchPath, "/{**catch-all}");
  EXPECT_TRUE(second.Hosts->empty());
  EXPECT_EQ(second.Order, 0);
  EXPECT_TRUE(second.IsEnabled);

  const ClusterModel& cluster = *(*site.Clusters)[0];
  EXPECT_EQ(cluster.LoadBalancingPolicy, "RoundRobin");
  const DestinationModel& d2 = *(*cluster.Destinations)[1];
  EXPECT_FALSE(d2.IsEnabled);
  EXPECT_EQ(d2.Weight, 100);
  EXPECT_EQ(d2.Address, "http://10.0.0.2:8080/");

  const WafRuleModel& rule = *(*site.WafRules)[0];
  EXPECT_EQ(rule.Action, WafActionModel::Drop);
  EXPECT_EQ(rule.SourceCidrs->size(), 2u);
  EXPECT_EQ(rule.MaxBodyBytes, 1048576);
  EXPECT_EQ(rule.HeaderValuePattern, "curl/.*");

  // The CA timestamps keep their 120-minute offset and their exact fraction digits when written
  // back in ISO 8601 form.
  const UpstreamCaModel& ca = *(*site.UpstreamCertificateAuthorities)[0];
  EXPECT_EQ(ca.NotAfter.OffsetMinutes(), 120);
  EXPECT_EQ(ca.NotAfter.ToIso8601(), "2036-01-01T00:00:00.12+02:00");
  EXPECT_EQ(ca.CreatedAt.ToIso8601(), "2026-01-01T00:00:00.1234567+00:00");

  const CertificateBundleModel& cert = *(*b->Certificates)[0];
  EXPECT_FALSE(cert.ChainPem.has_value());
  EXPECT_EQ(cert.LeafCertificatePem,
            "-----BEGIN CERTIFICATE-----\nLEAF\n-----END CERTIFICATE-----\n");
}

// Reading {} leaves required members at their defaults. Site and bootstrap lists come out present
// and empty, and Telemetry comes out as a present default object. The WAF rule lists stay absent,
// and the renew response's NotAfter takes the minimum timestamp.
TEST(AppJsonRead, EmptyObjectsKeepEveryDefault) {
  const auto b = Ctx().Deserialize<WorkerBootstrapModel>("{}");
  EXPECT_TRUE(b->WorkerId.IsEmpty());
  EXPECT_EQ(b->RegionCode, "");
  EXPECT_EQ(b->Pool, "");
  EXPECT_EQ(b->TelemetryGeneration, 0);
  EXPECT_TRUE(b->Sites.has_value() && b->Sites->empty());
  EXPECT_TRUE(b->Certificates.has_value() && b->Certificates->empty());
  ASSERT_TRUE(b->Telemetry.has_value());
  EXPECT_FALSE(b->Telemetry->EnableWorkerForwarding);

  const auto site = Ctx().Deserialize<SiteModel>("{}");
  EXPECT_EQ(site->Status, ResourceStatusModel::Enabled);
  EXPECT_EQ(site->Features, SiteFeatures::None);
  EXPECT_FALSE(site->ActivityTimeoutSeconds.has_value());
  EXPECT_TRUE(site->HostNames->empty() && site->Routes->empty() && site->Clusters->empty() &&
              site->WafRules->empty() && site->UpstreamCertificateAuthorities->empty());

  const auto rule = Ctx().Deserialize<WafRuleModel>("{}");
  EXPECT_EQ(rule->Action, WafActionModel::Drop);
  EXPECT_TRUE(rule->IsEnabled);
  EXPECT_FALSE(rule->SourceCidrs.has_value());
  EXPECT_FALSE(rule->Methods.has_value());

  const auto cluster = Ctx().Deserialize<ClusterModel>("{}");
  EXPECT_EQ(cluster->LoadBalancingPolicy, "PowerOfTwoChoices");
  const auto bundle = Ctx().Deserialize<CertificateBundleModel>("{}");
  EXPECT_FALSE(bundle->ChainPem.has_value());
  EXPECT_EQ(bundle->PrivateKeyPem, "");

  const auto hint = Ctx().Deserialize<NotificationHintModel>("{}");
  EXPECT_EQ(hint->EventType, NotificationEventTypeModel::SiteConfigUpdated);
  EXPECT_FALSE(hint->SiteId.has_value());

  const auto renew =
      Ctx().Deserialize<WorkerRenewCertificateResponseModel>(R"({"LeafCertificatePem":"pem"})");
  EXPECT_TRUE(renew->WorkerId.IsEmpty());
  EXPECT_EQ(renew->NotAfter, DateTimeOffset::MinValue());
}

// One row per value kind and input: the member read from {"<member>": <json>} of a small type.
struct KindCase {
  const char* json;  // a whole document
  bool ok;
};

class SiteKinds : public ::testing::TestWithParam<KindCase> {};

// Each row is one whole document read as a SiteModel, and a refusal must throw JsonError
// specifically.
TEST_P(SiteKinds, ReadsOrRefuses) {
  const auto& c = GetParam();
  if (c.ok) {
    EXPECT_NO_THROW(Ctx().Deserialize<SiteModel>(c.json)) << c.json;
  } else {
    EXPECT_THROW(Ctx().Deserialize<SiteModel>(c.json), JsonError) << c.json;
  }
}

// Integers must be JSON integer tokens within range: 5.0, 5e0, strings and booleans are refused,
// and null is refused unless the member is optional. Enumerations take numbers only, including
// negative ones. GUIDs take only the hyphenated form, in either case. Text and lists accept null,
// lists accept null elements, timestamps accept a date without a time, and unknown members are
// skipped at any depth. A document must be a single object with no trailing comma, comment or
// extra content.
INSTANTIATE_TEST_SUITE_P(
    Table, SiteKinds,
    ::testing::Values(
        // 64-bit integer
        KindCase{R"({"ConfigGeneration":9223372036854775807})", true},
        KindCase{R"({"ConfigGeneration":-9223372036854775808})", true},
        KindCase{R"({"ConfigGeneration":9223372036854775808})", false},
        KindCase{R"({"ConfigGeneration":"5"})", false},
        KindCase{R"({"ConfigGeneration":5.0})", false},
        KindCase{R"({"ConfigGeneration":5e0})", false},
        KindCase{R"({"ConfigGeneration":null})", false},
        KindCase{R"({"ConfigGeneration":true})", false},
        // optional 32-bit integer
        KindCase{R"({"ActivityTimeoutSeconds":null})", true},
        KindCase{R"({"ActivityTimeoutSeconds":2147483647})", true},
        KindCase{R"({"ActivityTimeoutSeconds":2147483648})", false},
        KindCase{R"({"ActivityTimeoutSeconds":"30"})", false},
        // enumeration
        KindCase{R"({"Features":32})", true}, KindCase{R"({"Features":-1})", true},
        KindCase{R"({"Features":"RequireHttps"})", false}, KindCase{R"({"Features":"1"})", false},
        KindCase{R"({"Features":4294967295})", false}, KindCase{R"({"Status":null})", false},
        // GUID and optional GUID
        KindCase{R"({"SiteId":"ABCDEF01-2345-6789-ABCD-EF0123456789"})", true},
        KindCase{R"({"SiteId":"{abcdef01-2345-6789-abcd-ef0123456789}"})", false},
        KindCase{R"({"SiteId":"abcdef0123456789abcdef0123456789"})", false},
        KindCase{R"({"SiteId":null})", false}, KindCase{R"({"SiteId":1})", false},
        KindCase{R"({"RegionId":null})", true},
        KindCase{R"({"RegionId":"abcdef01-2345-6789-abcd-ef012345678"})", false},
        // text
        KindCase{R"({"DisplayName":null})", true}, KindCase{R"({"DisplayName":5})", false},
        KindCase{R"({"DisplayName":{}})", false}, KindCase{R"({"DisplayName":["a"]})", false},
        // lists
        KindCase{R"({"HostNames":null})", true}, KindCase{R"({"HostNames":["a",null]})", true},
        KindCase{R"({"HostNames":"a"})", false}, KindCase{R"({"HostNames":[1]})", false},
        KindCase{R"({"Routes":[null]})", true}, KindCase{R"({"Routes":[[]]})", false},
        KindCase{R"({"Routes":{}})", false},
        // nested objects inside lists, timestamps and booleans
        KindCase{R"({"Routes":[{"IsEnabled":false}]})", true},
        KindCase{R"({"Routes":[{"IsEnabled":"false"}]})", false},
        KindCase{R"({"Routes":[{"IsEnabled":0}]})", false},
        KindCase{R"({"UpstreamCertificateAuthorities":[{"NotAfter":"2026-01-01T00:00:00Z"}]})",
                 true},
        KindCase{R"({"UpstreamCertificateAuthorities":[{"NotAfter":"2026-01-01"}]})", true},
        KindCase{R"({"UpstreamCertificateAuthorities":[{"NotAfter":"01/01/2026"}]})", false},
        KindCase{R"({"UpstreamCertificateAuthorities":[{"NotAfter":null}]})", false},
        KindCase{R"({"UpstreamCertificateAuthorities":[{"NotAfter":0}]})", false},
        KindCase{R"({"WafRules":[{"MaxBodyBytes":null,"Methods":null}]})", true},
        // members the type lacks, at any depth
        KindCase{
            R"({"Extra":{"a":[1,{"b":[]}],"c":null},"SiteId":"abcdef01-2345-6789-abcd-ef0123456789"})",
            true},
        // document-level refusals
        KindCase{"", false}, KindCase{"  ", false}, KindCase{"[]", false}, KindCase{"5", false},
        KindCase{R"({"DisplayName":"a",})", false}, KindCase{R"({/*c*/})", false},
        KindCase{R"({} {})", false}, KindCase{R"({}x)", false}));

// A JSON null document yields an empty optional rather than an error, and surrounding whitespace
// is allowed.
TEST(AppJsonRead, NullDocumentReadsAsNoMessage) {
  EXPECT_FALSE(Ctx().Deserialize<WorkerBootstrapModel>("null").has_value());
  EXPECT_FALSE(Ctx().Deserialize<WorkerGenerationsModel>(" null ").has_value());
}

// A null optional nested object or text becomes an empty optional, whereas reading {} leaves Pool
// as empty text. A null for a required GUID or enumeration throws.
TEST(AppJsonRead, NullForOptionalNestedAndTextMembers) {
  const auto b = Ctx().Deserialize<WorkerBootstrapModel>(R"({"Telemetry":null,"Pool":null})");
  EXPECT_FALSE(b->Telemetry.has_value());
  EXPECT_FALSE(b->Pool.has_value());
  const auto s = Ctx().Deserialize<WorkerStatusUpdateModel>(R"({"LastError":null})");
  EXPECT_FALSE(s->LastError.has_value());
  EXPECT_THROW(Ctx().Deserialize<WorkerStatusUpdateModel>(R"({"WorkerId":null})"), JsonError);
  const auto join = Ctx().Deserialize<WorkerJoinWithCsrResponseModel>(
      R"({"WorkerId":"abcdef01-2345-6789-abcd-ef0123456789","LeafCertificatePem":null,"Roles":4})");
  EXPECT_FALSE(join->LeafCertificatePem.has_value());
  EXPECT_EQ(static_cast<int>(join->Roles), 4);
  EXPECT_THROW(Ctx().Deserialize<WorkerJoinWithCsrResponseModel>(R"({"Roles":null})"), JsonError);
}

// The last occurrence of a name wins, and a repeated list replaces the earlier one rather than
// adding to it.
TEST(AppJsonRead, LaterDuplicateWinsAndReplacesWholeLists) {
  const auto s = Ctx().Deserialize<SiteModel>(
      R"({"HostNames":["a","b","c"],"DisplayName":"x","HostNames":["d"],"DisplayName":"y"})");
  ASSERT_EQ(s->HostNames->size(), 1u);
  EXPECT_EQ(*(*s->HostNames)[0], "d");
  EXPECT_EQ(s->DisplayName, "y");
}

// Under the default profile a name matches only in its exact case. Other spellings are unknown
// members and are skipped unread, so even an invalid GUID or a number in a list under a
// wrong-cased name causes no error.
TEST(AppJsonRead, NamesAreCaseSensitiveUnderTheControllerProfile) {
  const auto g = Ctx().Deserialize<WorkerGenerationsModel>(
      R"({"configGeneration":5,"CONFIGGENERATION":6,"CertificateGeneration":7})");
  EXPECT_EQ(g->ConfigGeneration, 0);
  EXPECT_EQ(g->CertificateGeneration, 7);
  const auto b =
      Ctx().Deserialize<WorkerBootstrapModel>(R"({"workerId":"not even a guid","sites":[1]})");
  EXPECT_TRUE(b->WorkerId.IsEmpty());
  EXPECT_TRUE(b->Sites->empty());
  // An escaped name is compared after unescaping.
  const auto e = Ctx().Deserialize<WorkerGenerationsModel>(R"({"Config\u0047eneration":9})");
  EXPECT_EQ(e->ConfigGeneration, 9);
}

// The hub profile matches names in any case, and a null certificateId and an absent one both give
// an empty optional. An event number with no named value is kept and prints as that number.
TEST(AppJsonRead, HubProfileMatchesNamesInAnyCase) {
  for (
      const char* json :
      {R"({"schemaVersion":1,"eventType":2,"siteId":"abcdef01-2345-6789-abcd-ef0123456789","certificateId":null,"generation":9})",
       R"({"SchemaVersion":1,"EVENTTYPE":2,"SiteID":"abcdef01-2345-6789-abcd-ef0123456789","generation":9})"}) {
    const auto h = Ctx().Deserialize<NotificationHintModel>(json, JsonProfile::Hub());
    ASSERT_TRUE(h.has_value()) << json;
    EXPECT_EQ(h->SchemaVersion, 1);
    EXPECT_EQ(h->EventType, NotificationEventTypeModel::WorkerReconcileRequested);
    EXPECT_EQ(h->SiteId, G("abcdef01-2345-6789-abcd-ef0123456789"));
    EXPECT_FALSE(h->CertificateId.has_value());
    EXPECT_EQ(h->Generation, 9);
  }
  const auto unknown =
      Ctx().Deserialize<NotificationHintModel>(R"({"eventType":7})", JsonProfile::Hub());
  EXPECT_EQ(ToString(unknown->EventType), "7");
}

// Path() omits the leading $ that the message adds, and line numbers count from zero. The byte
// position is the offset of the offending token within its line: 33 characters precede the opening
// quote of "5".
TEST(AppJsonRead, ErrorsNameThePathAndPosition) {
  try {
    Ctx().Deserialize<WorkerBootstrapModel>("{\"Sites\":[{},{\"Routes\":[{\"Order\":\"5\"}]}]}");
    FAIL() << "no error";
  } catch (const JsonError& e) {
    EXPECT_EQ(e.Path(), ".Sites[1].Routes[0].Order");
    EXPECT_EQ(e.LineNumber(), 0);
    EXPECT_EQ(e.BytePositionInLine(), 33);
    EXPECT_EQ(std::string(e.what()),
              "The JSON value could not be converted to Int32. Path: $.Sites[1].Routes[0].Order | "
              "LineNumber: 0 | BytePositionInLine: 33.");
  }
}

// Nest(1) is {} and Nest(3) is {"x":{"x":{}}}, so the argument equals the object depth.
std::string Nest(int levels) {
  // Unknown members nested `levels` deep inside the root object.
  std::string s = "{";
  for (int i = 1; i < levels; ++i)
    s += "\"x\":{";
  for (int i = 1; i < levels; ++i)
    s += "}";
  return s + "}";
}

// The limit applies while skipping unknown members too: 64 levels are read, and 65 throw.
TEST(AppJsonRead, DepthOverSixtyFourIsRefusedEvenInSkippedMembers) {
  EXPECT_NO_THROW(Ctx().Deserialize<WorkerGenerationsModel>(Nest(64)));
  EXPECT_THROW(Ctx().Deserialize<WorkerGenerationsModel>(Nest(65)), JsonError);
}

}  // namespace
}  // namespace tallwick::models
