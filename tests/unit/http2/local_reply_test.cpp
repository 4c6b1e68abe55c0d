// Local replies on HTTP/2: the calls the HTTP/1.1 pipeline tests make, seen as streams. A reply
// and a redirect are responses with an empty body; a refusal resets its stream with CANCEL and the
// connection carries on.

#include <gtest/gtest.h>

#include "fixtures/local_reply_step.h"
#include "h2_client.h"
#include "platform/http/server/routing/request_pipeline_builder.h"
#include "test_support.h"

namespace tallwick::platform::http::http2::testing {
namespace {

TEST(Http2LocalReply, RepliesAnswerTheStreamAndARefusalResetsItWithCancel) {
  Endpoint::Definition definition;
  definition.route = "/{**rest}";
  definition.handler =
      MakeRequestHandler([](HttpContext& context) { return RespondAsync(context, "endpoint"); });
  auto application = RequestPipelineBuilder(std::make_shared<StaticEndpointDataSource>(
                                                EndpointList{Endpoint::Create(definition)}))
                         .Use(tallwick::testing::LocalReplyStep())
                         .Build();
  ::tallwick::testing::ServerFixture server(*application, PriorKnowledge());
  H2Client client(server.Port());

  const auto reply = client.Get("/reply");
  const auto redirect = client.Get("/redirect");
  const auto refused = client.Get("/refuse");
  ASSERT_TRUE(client.RunUntilDone(reply));
  ASSERT_TRUE(client.RunUntilDone(redirect));
  ASSERT_TRUE(client.RunUntilDone(refused));

  EXPECT_EQ(client.Stream(reply).status, 421);
  EXPECT_EQ(client.Stream(reply).body, "");
  EXPECT_TRUE(client.Stream(reply).ended);
  EXPECT_EQ(client.Stream(reply).Header("x-step"), "ran");
  EXPECT_EQ(client.Stream(redirect).status, 301);
  EXPECT_EQ(client.Stream(redirect).Header("location"), "https://example.test/moved");
  EXPECT_EQ(client.Stream(redirect).body, "");
  EXPECT_EQ(client.Stream(refused).reset, NGHTTP2_CANCEL);
  EXPECT_EQ(client.Stream(refused).status, 0);

  const auto after = client.Get("/other");
  ASSERT_TRUE(client.RunUntilDone(after));
  EXPECT_EQ(client.Stream(after).status, 200);
  EXPECT_EQ(client.Stream(after).body, "endpoint");
  EXPECT_FALSE(client.GoAwayCode().has_value());
}

}  // namespace
}  // namespace tallwick::platform::http::http2::testing
