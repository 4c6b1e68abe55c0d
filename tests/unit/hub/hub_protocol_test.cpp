// The hub protocol's JSON encoding and the negotiation step: record splitting, message parsing
// (arguments handed over as their own JSON text), the records the client writes, the negotiation
// answer and the URLs the client requests.

#include "platform/hub/hub_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hub/negotiation.h"
#include "platform/json/json_error.h"

namespace tallwick::platform::hub {
namespace {

// Each case uses a fresh splitter, so no buffered bytes carry over between cases. The splitter
// keeps unfinished bytes between Feed calls. It appends each completed record, without its 0x1E
// terminator, to the caller's vector.
TEST(RecordSplitter, SplitsRecordsAcrossAndWithinMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> records;
    bool partial_left;
  };
  // A lone separator yields an empty string, so empty records are not skipped. In the unfinished
  // case, {"x" stays buffered and HasPartialRecord reports true.
  const std::vector<Case> cases = {
      {"one record", {"{}\x1e"}, {"{}"}, false},
      {"several in one message",
       {"{\"a\":1}\x1e{}\x1e{\"b\":2}\x1e"},
       {"{\"a\":1}", "{}", "{\"b\":2}"},
       false},
      {"one record over three messages", {"{\"ty", "pe\":", "6}\x1e"}, {"{\"type\":6}"}, false},
      {"a record ending one message and one starting",
       {"{}\x1e{\"x", "\":1}\x1e"},
       {"{}", "{\"x\":1}"},
       false},
      {"an unfinished record", {"{}\x1e{\"x\""}, {"{}"}, true},
      {"an empty record", {"\x1e"}, {""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordSplitter splitter;
    std::vector<std::string> records;
    // Every message feeds into the same vector, so the checks cover records split across Feed
    // calls and several records from a single call.
    for (const std::string& message : c.messages)
      splitter.Feed(message, records);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(splitter.HasPartialRecord(), c.partial_left);
  }
}

// With a limit of 8, a record of exactly 8 bytes passes. Then 5 buffered bytes plus 4 more make 9
// with no separator seen, so the third Feed throws before any terminator arrives.
TEST(RecordSplitter, ARecordLongerThanTheLimitFailsEvenBeforeItEnds) {
  RecordSplitter splitter(8);
  std::vector<std::string> records;
  splitter.Feed("12345678\x1e", records);
  EXPECT_EQ(records, std::vector<std::string>{"12345678"});
  splitter.Feed("12345", records);
  EXPECT_THROW(splitter.Feed("6789", records), HubProtocolError);
}

TEST(HubMessage, ParsesTheMessagesAClientReads) {
  const HubMessage invocation = ParseHubMessage(
      R"({"arguments":[ 1 , {"A" : [2, "\u00e9"]}, "t\"x", -0.5e3, true, false, null ],)"
      R"("target":"configHint","invocationId":"12","streamIds":[],"extra":{"n":[1]},"type":1})");
  EXPECT_EQ(invocation.type, 1);
  EXPECT_EQ(invocation.target, "configHint");
  EXPECT_EQ(invocation.invocation_id, "12");
  EXPECT_EQ(invocation.arguments,
            (std::vector<std::string>{"1", R"({"A" : [2, "\u00e9"]})", R"("t\"x")", "-0.5e3",
                                      "true", "false", "null"}));

  const HubMessage close = ParseHubMessage(R"({"type":7,"error":"bad","allowReconnect":true})");
  EXPECT_EQ(close.type, 7);
  EXPECT_EQ(close.error, "bad");
  EXPECT_TRUE(close.allow_reconnect);

  // A close without error gives nullopt, and a missing allowReconnect reads as false.
  const HubMessage plain_close = ParseHubMessage(R"({"type":7})");
  EXPECT_EQ(plain_close.error, std::nullopt);
  EXPECT_FALSE(plain_close.allow_reconnect);

  EXPECT_EQ(ParseHubMessage(R"({"type":6})").type, 6);
  // An unknown type number still parses, together with its unknown fields, so the caller decides
  // what to ignore.
  EXPECT_EQ(ParseHubMessage(R"({"type":42,"whatever":[1]})").type, 42);
  // An explicit null invocationId reads as absent rather than failing as a wrong type.
  EXPECT_EQ(ParseHubMessage(R"({"type":3,"invocationId":null,"result":{}})").invocation_id,
            std::nullopt);
}

// Each record breaks one rule: not an object, a missing or non-integer type, or an invocation
// missing target or arguments. Others use wrong field types, a numeric invocationId, trailing
// text, an unterminated object, or a 0xFF byte inside a string. Only std::exception is expected,
// since either the JSON layer or the protocol layer may reject a record.
TEST(HubMessage, RejectsMalformedMessages) {
  const std::vector<const char*> records = {
      "",
      "[]",
      "\"text\"",
      R"({"target":"x","arguments":[]})",
      R"({"type":"1","target":"x","arguments":[]})",
      R"({"type":1.5})",
      R"({"type":1,"arguments":[]})",
      R"({"type":1,"target":"x"})",
      R"({"type":1,"target":5,"arguments":[]})",
      R"({"type":1,"target":"x","arguments":{}})",
      R"({"type":1,"target":"x","arguments":[],"invocationId":7})",
      R"({"type":7,"allowReconnect":"yes"})",
      R"({"type":7,"error":1})",
      R"({"type":6} {})",
      R"({"type":6)",
      "{\"type\":6,\"x\":\"\xFF\"}",
  };
  for (const char* record : records) {
    SCOPED_TRACE(record);
    EXPECT_THROW(ParseHubMessage(record), std::exception);
  }
}

// Every record written ends with the 0x1E separator.
TEST(HubMessage, WritesTheRecordsAClientSends) {
  EXPECT_EQ(HandshakeRequestRecord(), std::string(R"({"protocol":"json","version":1})") + "\x1e");
  EXPECT_EQ(PingRecord(), std::string(R"({"type":6})") + "\x1e");
  EXPECT_EQ(CloseRecord(), std::string(R"({"type":7})") + "\x1e");
  EXPECT_EQ(CompletionRecord("a\"1", std::nullopt),
            std::string(R"({"type":3,"invocationId":"a\u00221"})") + "\x1e");
  EXPECT_EQ(CompletionRecord("9", std::string("it failed")),
            std::string(R"({"type":3,"invocationId":"9","error":"it failed"})") + "\x1e");
  // Each written record reads back.
  EXPECT_EQ(ParseHubMessage(CompletionRecord("a\"1", std::nullopt)
                                .substr(0, CompletionRecord("a\"1", std::nullopt).size() - 1))
                .invocation_id,
            "a\"1");
}

// An answer without an error field means success, even with other fields such as minorVersion. An
// error string is returned to the caller. A non-object answer or a non-string error throws
// HubProtocolError. Unparsable text throws json::JsonError instead.
TEST(HubHandshake, ReadsTheServersAnswer) {
  EXPECT_EQ(ParseHandshakeResponse("{}"), std::nullopt);
  EXPECT_EQ(ParseHandshakeResponse(R"({"minorVersion":1})"), std::nullopt);
  EXPECT_EQ(ParseHandshakeResponse(R"({"error":"Requested protocol 'json' is not available."})"),
            "Requested protocol 'json' is not available.");
  EXPECT_THROW(ParseHandshakeResponse("[]"), HubProtocolError);
  EXPECT_THROW(ParseHandshakeResponse(R"({"error":5})"), HubProtocolError);
  EXPECT_THROW(ParseHandshakeResponse("{"), json::JsonError);
}

TEST(Negotiation, ReadsTheServersAnswer) {
  const NegotiateResponse v1 = ParseNegotiateResponse(
      R"({"connectionId":"id1","connectionToken":"tok1","negotiateVersion":1,)"
      R"("availableTransports":[{"transport":"ServerSentEvents","transferFormats":["Text"]},)"
      R"({"transport":"WebSockets","transferFormats":["Text","Binary"]}],"useStatefulReconnect":false})");
  EXPECT_EQ(v1.connection_id, "id1");
  EXPECT_EQ(v1.connection_token, "tok1");
  // Transport names keep the server's order, and Offers tests membership by name.
  EXPECT_EQ(v1.transports, (std::vector<std::string>{"ServerSentEvents", "WebSockets"}));
  EXPECT_TRUE(v1.Offers("WebSockets"));
  EXPECT_FALSE(v1.Offers("LongPolling"));

  // Before version 1 the connection id is also the token.
  const NegotiateResponse v0 = ParseNegotiateResponse(
      R"({"connectionId":"id0","availableTransports":[{"transport":"LongPolling"}]})");
  // With no negotiateVersion, the token falls back to the connection id.
  EXPECT_EQ(v0.connection_token, "id0");
  EXPECT_FALSE(v0.Offers("WebSockets"));

  // A redirect answer carries url and accessToken instead of a connection id.
  const NegotiateResponse redirect =
      ParseNegotiateResponse(R"({"url":"https://other/hub","accessToken":"secret"})");
  EXPECT_EQ(redirect.url, "https://other/hub");
  EXPECT_EQ(redirect.access_token, "secret");

  EXPECT_EQ(ParseNegotiateResponse(R"({"error":"Negotiate refused."})").error,
            "Negotiate refused.");

  // Each body has a wrongly typed field, a transport given as a bare string, a non-object root, or
  // trailing text.
  for (const char* body :
       {"[]", R"({"connectionId":1})", R"({"availableTransports":{}})",
        R"({"availableTransports":["WebSockets"]})", R"({"negotiateVersion":"1"})", "{} x"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(ParseNegotiateResponse(body), std::exception);
  }
}

// NegotiateUrl joins "negotiate" onto the path without doubling a trailing slash. It puts
// negotiateVersion=1 ahead of any existing query. ConnectUrl appends id after the existing query
// and encodes space, plus, slash and equals as %20, %2B, %2F and %3D.
TEST(Negotiation, BuildsTheUrlsTheClientRequests) {
  struct Case {
    const char* hub;
    const char* negotiate;
    const char* connect;  // with token "a b+/="
  };
  const std::vector<Case> cases = {
      {"https://c.example/worker/config-hints",
       "https://c.example/worker/config-hints/negotiate?negotiateVersion=1",
       "https://c.example/worker/config-hints?id=a%20b%2B%2F%3D"},
      {"https://c.example/hub/", "https://c.example/hub/negotiate?negotiateVersion=1",
       "https://c.example/hub/?id=a%20b%2B%2F%3D"},
      {"http://c.example:8080/hub?tenant=x&y=1",
       "http://c.example:8080/hub/negotiate?negotiateVersion=1&tenant=x&y=1",
       "http://c.example:8080/hub?tenant=x&y=1&id=a%20b%2B%2F%3D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hub);
    EXPECT_EQ(NegotiateUrl(c.hub), c.negotiate);
    EXPECT_EQ(ConnectUrl(c.hub, "a b+/="), c.connect);
  }
  // Only the scheme changes, https to wss and http to ws; host, path and query stay as they are.
  EXPECT_EQ(WebSocketUrl("https://c.example/hub?id=1"), "wss://c.example/hub?id=1");
  EXPECT_EQ(WebSocketUrl("http://c.example/hub"), "ws://c.example/hub");
}

}  // namespace
}  // namespace tallwick::platform::hub
