// The request pipeline behind a real server: routing first, middleware in order, the endpoint
// last; and endpoint sets replaced while requests run.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/http/server/routing/request_pipeline_builder.h"
#include "test_server.h"

namespace tallwick::platform::http::testing {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> WriteText(HttpContext& context, std::string text) {
  context.Response().headers.Set("Content-Length", std::to_string(text.size()));
  co_await context.WriteBodyAsync(std::span<const char>(text.data(), text.size()));
}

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
std::shared_ptr<Middleware> Recorder(std::string name) {
  return MakeMiddleware(
      [name](HttpContext& context, RequestHandler& next) -> asio::awaitable<void> {
        const Endpoint* endpoint = context.GetEndpoint();
        HttpHeaders& headers = context.Response().headers;
        const std::string order = std::string(headers.Get("X-Order").value_or(""));
        headers.Set("X-Order", order.empty() ? name : order + "," + name);
        headers.Set("X-Endpoint-" + name, endpoint ? endpoint->DisplayName() : "none");
        co_await next.InvokeAsync(context);
      });
}

TEST(RequestPipeline, RoutingRunsFirstThenMiddlewareInOrderThenTheEndpoint) {
  auto endpoints = std::make_shared<StaticEndpointDataSource>(
      EndpointList{TextEndpoint("token", "/.well-known/acme-challenge/{token}", "acme")});
  auto application =
      RequestPipelineBuilder(endpoints).Use(Recorder("first")).Use(Recorder("second")).Build();
  TestServer server(*application, TestOptions());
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
  EXPECT_EQ(missing->Header("X-Order"), "first,second");
  EXPECT_EQ(missing->Header("X-Endpoint-first"), "none");
}

TEST(RequestPipeline, EndpointSetsSwappedUnderLoadBreakNoRequest) {
  auto endpoints =
      std::make_shared<DynamicEndpointDataSource>(EndpointList{TextEndpoint("v", "/v", "0")});
  auto application = RequestPipelineBuilder(endpoints).Build();
  HttpServerOptions options = TestOptions();
  options.io_threads = 4;
  TestServer server(*application, std::move(options));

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
        for (int seen = newest.load(); generation > seen;) {
          if (newest.compare_exchange_weak(seen, generation)) break;
        }
      }
    });
  }
  std::thread publisher([&] {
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
