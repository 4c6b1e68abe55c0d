/*
 * Pins the JSON and text forms of access log entries and batches written through the default
 * serializer context. A fully filled entry and a sparse one fix every member name, member order,
 * escape and null. Further tests cover timestamp and duration number forms, a whole batch failing
 * on a non-finite duration, and a batch read back. The ToString tests fix the record-style text,
 * including empty output for absent values and texts far longer than usual.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "models/access_log_models.h"
#include "models/json/app_json_serializer_context.h"
#include "platform/core/errors.h"

namespace tallwick::models {
namespace {

const AppJsonSerializerContext& Ctx() {
  return AppJsonSerializerContext::Default();
}

// Dereferences the parse result without checking it, so it is only given text that parses.
DateTimeOffset At(const char* iso) {
  return *DateTimeOffset::TryParseIso8601(iso);
}

// Sets every member except the WAF rule id, so the JSON shows exactly one null among filled
// values.
AccessLogEntry FullEntry() {
  return AccessLogEntry{
      At("2026-03-04T05:06:07.1234567+00:00"),
      AccessLogWorker{Guid::Parse("ABCDEF01-2345-6789-ABCD-EF0123456789"), "eu-west", "edge"},
      AccessLogRequest{"shop.example.com", "GET", "/cart", "?q=1&token=REDACTED", "HTTP/2",
                       "2001:db8::1", "curl/8.0", 12, "https://ref.example/"},
      AccessLogResponse{200, 2.5, 1024},
      AccessLogProxy{Guid::Parse("11111111-1111-1111-1111-111111111111"),
                     Guid::Parse("22222222-2222-2222-2222-222222222222"),
                     Guid::Parse("33333333-3333-3333-3333-333333333333"),
                     Guid::Parse("44444444-4444-4444-4444-444444444444")},
      AccessLogTls{"shop.example.com", "Tls13"},
      AccessLogWaf{"Allow", std::nullopt},
      "corr-1"};
}

TEST(AccessLog, FullEntryJsonIsExact) {
  EXPECT_EQ(
      Ctx().Serialize(FullEntry()),
      R"({"Timestamp":"2026-03-04T05:06:07.1234567+00:00",)"
      R"("Worker":{"WorkerId":"abcdef01-2345-6789-abcd-ef0123456789","Region":"eu-west","Pool":"edge"},)"
      R"("Request":{"Host":"shop.example.com","Method":"GET","Path":"/cart",)"
      R"("Query":"?q=1\u0026token=REDACTED","Protocol":"HTTP/2","ClientIp":"2001:db8::1",)"
      R"("UserAgent":"curl/8.0","Bytes":12,"Referer":"https://ref.example/"},)"
      R"("Response":{"Status":200,"DurationMs":2.5,"Bytes":1024},)"
      R"("Proxy":{"SiteId":"11111111-1111-1111-1111-111111111111",)"
      R"("RouteId":"22222222-2222-2222-2222-222222222222",)"
      R"("ClusterId":"33333333-3333-3333-3333-333333333333",)"
      R"("DestinationId":"44444444-4444-4444-4444-444444444444"},)"
      R"("Tls":{"Sni":"shop.example.com","Protocol":"Tls13"},)"
      R"("Waf":{"Decision":"Allow","RuleId":null},"CorrelationId":"corr-1"})");
}

// Absent members are written as null rather than left out. The request is given one value fewer
// than it has members, so Referer takes its default, which is checked before serializing.
TEST(AccessLog, SparseEntryWritesEveryMemberAsNull) {
  const AccessLogEntry e{
      At("2026-03-04T05:06:07+00:00"),
      AccessLogWorker{std::nullopt, "r", "p"},
      AccessLogRequest{"h", "GET", "/", std::nullopt, "HTTP/1.1", std::nullopt, "", std::nullopt},
      AccessLogResponse{404, 4, std::nullopt},
      AccessLogProxy{},
      std::nullopt,
      std::nullopt,
      "c"};
  EXPECT_EQ(e.Request->Referer, std::nullopt);
  EXPECT_EQ(Ctx().Serialize(e),
            R"({"Timestamp":"2026-03-04T05:06:07+00:00",)"
            R"("Worker":{"WorkerId":null,"Region":"r","Pool":"p"},)"
            R"("Request":{"Host":"h","Method":"GET","Path":"/","Query":null,"Protocol":"HTTP/1.1",)"
            R"("ClientIp":null,"UserAgent":"","Bytes":null,"Referer":null},)"
            R"("Response":{"Status":404,"DurationMs":4,"Bytes":null},)"
            R"("Proxy":{"SiteId":null,"RouteId":null,"ClusterId":null,"DestinationId":null},)"
            R"("Tls":null,"Waf":null,"CorrelationId":"c"})");
}

// Timestamps keep exactly the fraction digits they were parsed with, so .12 stays .12, and Z is
// written as +00:00. The search expects a comma after DurationMs, which holds because the
// response's Bytes member always follows it.
TEST(AccessLog, TimestampAndDurationForms) {
  struct Case {
    const char* timestamp;
    double duration;
    const char* json_ts;
    const char* json_ms;
  };
  for (const Case& c :
       {Case{"2026-01-02T03:04:05+00:00", 4.0, "2026-01-02T03:04:05+00:00", "4"},
        Case{"2026-01-02T03:04:05.12-07:00", 2.5, "2026-01-02T03:04:05.12-07:00", "2.5"},
        Case{"2026-01-02T03:04:05.0000001Z", 0.00005, "2026-01-02T03:04:05.0000001+00:00",
             "5E-05"}}) {
    const AccessLogEntry e{
        At(c.timestamp), {}, {}, AccessLogResponse{200, c.duration, {}}, {}, {}, {}, {}};
    const std::string json = Ctx().Serialize(e);
    EXPECT_NE(json.find(std::string("\"Timestamp\":\"") + c.json_ts + "\""), std::string::npos)
        << json;
    EXPECT_NE(json.find(std::string("\"DurationMs\":") + c.json_ms + ","), std::string::npos)
        << json;
  }
}

// A single NaN duration among good entries makes the whole Serialize call throw ArgumentError, not
// just that entry.
TEST(AccessLog, NonFiniteDurationFailsTheWholeBatch) {
  AccessLogBatchModel batch;
  auto bad = std::make_shared<AccessLogEntry>(FullEntry());
  bad->Response->DurationMs = std::numeric_limits<double>::quiet_NaN();
  batch.Entries = {std::make_shared<const AccessLogEntry>(FullEntry()), bad};
  EXPECT_THROW(Ctx().Serialize(batch), platform::ArgumentError);
}

// An empty batch writes an empty array. A batch's JSON is each entry's own JSON joined by commas,
// so reading it back and writing one entry reproduces that entry's text.
TEST(AccessLog, BatchForms) {
  EXPECT_EQ(Ctx().Serialize(AccessLogBatchModel{}), R"({"Entries":[]})");
  AccessLogBatchModel batch;
  batch.Entries = {std::make_shared<const AccessLogEntry>(FullEntry()),
                   std::make_shared<const AccessLogEntry>(FullEntry())};
  const std::string json = Ctx().Serialize(batch);
  const std::string one = Ctx().Serialize(FullEntry());
  EXPECT_EQ(json, "{\"Entries\":[" + one + "," + one + "]}");
  // The fake controller reads batches back with the same description.
  const auto back = Ctx().Deserialize<AccessLogBatchModel>(json);
  ASSERT_EQ(back->Entries.size(), 2u);
  EXPECT_EQ(Ctx().Serialize(*back->Entries[1]), one);
}

// Nested types appear by name in braces. The timestamp shows as month/day/year with time and
// offset but no fraction, the query is unescaped, and the absent rule id is nothing between the
// equals sign and the closing brace.
TEST(AccessLog, TextFormIsExact) {
  EXPECT_EQ(FullEntry().ToString(),
            "AccessLogEntry { Timestamp = 03/04/2026 05:06:07 +00:00, "
            "Worker = AccessLogWorker { WorkerId = abcdef01-2345-6789-abcd-ef0123456789, Region = "
            "eu-west, "
            "Pool = edge }, "
            "Request = AccessLogRequest { Host = shop.example.com, Method = GET, Path = /cart, "
            "Query = ?q=1&token=REDACTED, Protocol = HTTP/2, ClientIp = 2001:db8::1, UserAgent = "
            "curl/8.0, "
            "Bytes = 12, Referer = https://ref.example/ }, "
            "Response = AccessLogResponse { Status = 200, DurationMs = 2.5, Bytes = 1024 }, "
            "Proxy = AccessLogProxy { SiteId = 11111111-1111-1111-1111-111111111111, "
            "RouteId = 22222222-2222-2222-2222-222222222222, ClusterId = "
            "33333333-3333-3333-3333-333333333333, "
            "DestinationId = 44444444-4444-4444-4444-444444444444 }, "
            "Tls = AccessLogTls { Sni = shop.example.com, Protocol = Tls13 }, "
            "Waf = AccessLogWaf { Decision = Allow, RuleId =  }, CorrelationId = corr-1 }");
}

// Absent nested objects and optional values print as nothing, and the 0.9 second fraction is
// dropped. An rfind from position 0 that returns 0 is a prefix check.
TEST(AccessLog, TextFormShowsAbsentValuesAsNothing) {
  AccessLogEntry e = FullEntry();
  e.Timestamp = At("2026-12-31T23:59:59.9-05:00");
  e.Worker->WorkerId.reset();
  e.Tls.reset();
  e.Waf.reset();
  e.Response->DurationMs = 0.00005;
  e.Response->Bytes.reset();
  const std::string text = e.ToString();
  EXPECT_EQ(text.rfind("AccessLogEntry { Timestamp = 12/31/2026 23:59:59 -05:00, "
                       "Worker = AccessLogWorker { WorkerId = , Region = eu-west",
                       0),
            0u);
  EXPECT_NE(text.find("DurationMs = 5E-05, Bytes =  }"), std::string::npos);
  EXPECT_NE(text.find("}, Tls = , Waf = , CorrelationId = corr-1 }"), std::string::npos);
}

// Texts longer than the room the text form expected make it grow as it goes, whichever member
// they are in.
TEST(AccessLog, TextFormOfLongTextsIsExact) {
  // Texts of 3000 and 700 characters in nested members, and 1000 in the request's own text form,
  // check that every member after a long one still comes out intact.
  const std::string sni(3000, 's');
  const std::string rule(700, 'r');
  AccessLogEntry e = FullEntry();
  e.Tls = AccessLogTls{.Sni = sni, .Protocol = "Tls13"};
  e.Waf = AccessLogWaf{.Decision = "Block", .RuleId = rule};
  const std::string text = e.ToString();
  EXPECT_NE(text.find("Tls = AccessLogTls { Sni = " + sni +
                      ", Protocol = Tls13 }, Waf = "
                      "AccessLogWaf { Decision = Block, RuleId = " +
                      rule + " }, CorrelationId = corr-1 }"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(" }, CorrelationId = corr-1 }"));

  const std::string agent(1000, 'a');
  AccessLogRequest request = *FullEntry().Request;
  request.UserAgent = agent;
  const std::string request_text = request.ToString();
  EXPECT_NE(request_text.find(", UserAgent = " + agent + ", Bytes = "), std::string::npos);
  EXPECT_TRUE(request_text.starts_with("AccessLogRequest { Host = "));
  EXPECT_TRUE(request_text.ends_with(" }"));
}

}  // namespace
}  // namespace tallwick::models
