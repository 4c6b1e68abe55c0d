// The request pipeline behind a real server: routing first, steps in order, the endpoint last, a
// step's local reply ending the walk; and endpoint sets replaced while requests run.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "fixtures/local_reply_step.h"
#include "fixtures/server_fixture.h"
#include "platform/http/server/routing/request_pipeline_builder.h"
#include "test_clients.h"

namespace tallwick::platform::http::testing {
namespace {

using ::tallwick::testing::ServerFixture;

namespace asio = boost::asio;

// Sets Content-Length before writing, so the body goes out with a fixed length. text is a by-value
// parameter, so it lives in the coroutine frame for the whole write.
asio::awaitable<void> WriteText(HttpContext& context, std::string text) {
  context.Response().headers.Set("Content-Length", std::to_string(text.size()));
  co_await context.WriteBodyAsync(std::span<const char>(text.data(), text.size()));
}

// The lambda owns its text and passes a copy to WriteText on each request, so no request depends
// on another's string.
std::shared_ptr<const Endpoint> TextEndpoint(std::string name, std::string route,
                                             std::string text) {
  Endpoint::Definition definition;
  definition.display_name = std::move(name);
  definition.route = std::move(route);
  definition.handler = MakeRequestHandler(
      [text = std::move(text)](HttpContext& context) { return WriteText(context, text); });
  return Endpoint::Create(std::move(definition));
}

// Appends its name to X-Order and notes which endpoint routing chose before it ran.
std::shared_ptr<RequestStep> Recorder(std::string name) {
  // A non-null GetEndpoint() inside a step shows routing has already run. X-Order grows per step,
  // for example "first" and then "first,second".
  return MakeRequestStep([name](HttpContext& context) {
    const Endpoint* endpoint = context.GetEndpoint();
    HttpHeaders& headers = context.Response().headers;
    const std::string order = std::string(headers.Get("X-Order").value_or(""));
    headers.Set("X-Order", order.empty() ? name : order + "," + name);
    headers.Set("X-Endpoint-" + name, endpoint ? endpoint->DisplayName() : "none");
  });
}

// The matching path shows both steps seeing the routed endpoint. The unmatched one shows the steps
// still running with no endpoint, ending in a 404 with an empty body and Content-Length 0.
TEST(RequestPipeline, RoutingRunsFirstThenStepsInOrderThenTheEndpoint) {
  auto endpoints = std::make_shared<StaticEndpointDataSource>(
      EndpointList{TextEndpoint("token", "/.well-known/acme-challenge/{token}", "acme")});
  auto application =
      RequestPipelineBuilder(endpoints).Use(Recorder("first")).Use(Recorder("second")).Build();
  ServerFixture server(*application);
  RawClient client(server.Port());

  ASSERT_TRUE(
      client.Send(MakeRequest("GET /.well-known/acme-challenge/xyz HTTP/1.1", {"Host: any.test"})));
  const auto found = client.ReadResponse();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, "acme");
  EXPECT_EQ(found->Header("X-Order"), "first,second");
  EXPECT_EQ(found->Header("X-Endpoint-first"), "token");
  EXPECT_EQ(found->Header("X-Endpoint-second"), "token");

  ASSERT_TRUE(client.Send(MakeRequest("GET /elsewhere HTTP/1.1", {"Host: any.test"})));
  const auto missing = client.ReadResponse();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  EXPECT_EQ(missing->Header("Content-Length"), "0");
  EXPECT_EQ(missing->Header("X-Order"), "first,second");
  EXPECT_EQ(missing->Header("X-Endpoint-first"), "none");
}

// On HTTP/1.1 a reply keeps the connection and a refusal closes it; the HTTP/2 side of the same
// calls is in the HTTP/2 tests.
TEST(RequestPipeline, AStepsLocalReplyEndsTheRequestBeforeLaterStepsAndTheEndpoint) {
  // The catch-all route gives every path an endpoint, so any non-200 comes from LocalReplyStep.
  // /reply gets 421 with the step's own field kept, /redirect gets 301 with a Location, /other
  // passes through, and /refuse closes the connection. All four run on one connection, which shows
  // the replies kept it open.
  auto endpoints = std::make_shared<StaticEndpointDataSource>(
      EndpointList{TextEndpoint("any", "/{**rest}", "endpoint")});
  auto application = RequestPipelineBuilder(endpoints)
                         .Use(tallwick::testing::LocalReplyStep())
                         .Use(Recorder("after"))
                         .Build();
  ServerFixture server(*application);
  RawClient client(server.Port());

  ASSERT_TRUE(client.Send(MakeRequest("GET /reply HTTP/1.1", {"Host: any.test"})));
  const auto reply = client.ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 421);
  EXPECT_EQ(reply->Header("Content-Length"), "0");
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(reply->Header("X-Step"), "ran");
  // No X-Order means the Recorder added after the replying step never ran.
  EXPECT_FALSE(reply->Header("X-Order").has_value());

  ASSERT_TRUE(client.Send(MakeRequest("GET /redirect HTTP/1.1", {"Host: any.test"})));
  const auto redirect = client.ReadResponse();
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Header("Location"), "https://example.test/moved");
  EXPECT_EQ(redirect->Header("Content-Length"), "0");
  EXPECT_EQ(redirect->body, "");

  ASSERT_TRUE(client.Send(MakeRequest("GET /other HTTP/1.1", {"Host: any.test"})));
  const auto passed = client.ReadResponse();
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 200);
  EXPECT_EQ(passed->body, "endpoint");
  EXPECT_EQ(passed->Header("X-Order"), "after");

  ASSERT_TRUE(client.Send(MakeRequest("GET /refuse HTTP/1.1", {"Host: any.test"})));
  // An empty read up to close means the refusal wrote no response at all.
  EXPECT_EQ(client.ReadUntilClosed(), "");
}

// The server's 500 is a local reply too; unlike a step's reply it drops the fields that the failed
// handler had set.
TEST(RequestPipeline, AFailedHandlersFieldsDoNotGoOutWithThe500) {
  // The handler sets fields and then throws. The unreachable co_return is what makes the lambda a
  // coroutine, since a function becomes one only if its body holds co_await, co_yield or
  // co_return.
  Endpoint::Definition definition;
  definition.route = "/fail";
  definition.handler = MakeRequestHandler([](HttpContext& context) -> asio::awaitable<void> {
    context.Response().headers.Set("X-Partial", "yes");
    context.Response().headers.Set("Content-Length", "5");
    throw std::runtime_error("handler failure");
    co_return;
  });
  auto application = RequestPipelineBuilder(std::make_shared<StaticEndpointDataSource>(EndpointList{
                                                Endpoint::Create(std::move(definition))}))
                         .Use(Recorder("step"))
                         .Build();
  ServerFixture server(*application);
  RawClient client(server.Port());

  ASSERT_TRUE(client.Send(MakeRequest("GET /fail HTTP/1.1", {"Host: any.test"})));
  const auto failed = client.ReadResponse();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->Header("Content-Length"), "0");
  EXPECT_FALSE(failed->Header("X-Partial").has_value());
  // X-Order, set by the step before the handler ran, is dropped along with the handler's own
  // fields.
  EXPECT_FALSE(failed->Header("X-Order").has_value());
  EXPECT_EQ(failed->body, "");
  // A second request on the same connection still gets an answer, so the 500 did not close it.
  ASSERT_TRUE(client.Send(MakeRequest("GET /fail HTTP/1.1", {"Host: any.test"})));
  EXPECT_TRUE(client.ReadResponse());
}

// Eight clients, each on its own connection, send 300 requests across four I/O threads while a
// publisher keeps replacing the endpoint set; each generation's /v answers with its number.
// failures counts any send or response error, and backwards counts a connection seeing an older
// generation after a newer one.
TEST(RequestPipeline, EndpointSetsSwappedUnderLoadBreakNoRequest) {
  auto endpoints =
      std::make_shared<DynamicEndpointDataSource>(EndpointList{TextEndpoint("v", "/v", "0")});
  auto application = RequestPipelineBuilder(endpoints).Build();
  ServerFixture server(*application, {.io_threads = 4});

  constexpr int kClients = 8;
  constexpr int kRequests = 300;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> backwards{0};
  std::atomic<int> newest{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      RawClient client(server.Port());
      int last = -1;
      for (int i = 0; i < kRequests; ++i) {
        if (!client.Send(MakeRequest("GET /v HTTP/1.1", {"Host: a"}))) {
          ++failures;
          return;
        }
        const auto response = client.ReadResponse();
        if (!response || response->status != 200) {
          ++failures;
          return;
        }
        // One connection stays on one I/O thread, which never goes back to an older set.
        const int generation = std::stoi(response->body);
        if (generation < last) ++backwards;
        last = generation;
        // On failure, compare_exchange_weak reloads seen with the current value, so the loop ends
        // once newest is at least generation, keeping a running maximum without a lock.
        for (int seen = newest.load(); generation > seen;) {
          if (newest.compare_exchange_weak(seen, generation)) break;
        }
      }
    });
  }
  std::thread publisher([&] {
    // done is set only after every client has joined, so replacement goes on for the whole load.
    for (int generation = 1; !done; ++generation) {
      endpoints->Publish({TextEndpoint("v", "/v", std::to_string(generation)),
                          TextEndpoint("other", "/other/{id}", "x")});
      std::this_thread::yield();
    }
  });
  for (auto& client : clients)
    client.join();
  done = true;
  publisher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(newest.load(), 0);  // the requests did see replaced sets
}

}  // namespace
}  // namespace tallwick::platform::http::testing
