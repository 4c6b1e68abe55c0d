// Middleware in the request pipeline: it wraps every later stage (their local replies, the
// endpoint, the 404), a step before it that answers keeps the request from it, and an exception
// from the endpoint reaches the caller unchanged through it.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/fake_http_context.h"
#include "platform/http/server/routing/endpoint.h"
#include "platform/http/server/routing/request_pipeline_builder.h"

namespace tallwick::platform::http {
namespace {

namespace asio = boost::asio;
using ::tallwick::testing::FakeHttpContext;
using ::tallwick::testing::RunAwaitable;

// A distinct exception type, so the tests can catch exactly what the endpoint threw and tell it
// apart from any other failure.
struct EndpointFailure : std::runtime_error {
  EndpointFailure() : std::runtime_error("the endpoint failed") {}
};

// Notes what it saw before and after the rest of the pipeline, and what came out of it.
class RecordingMiddleware final : public RequestMiddleware {
 public:
  explicit RecordingMiddleware(std::vector<std::string>& journal) : journal_(journal) {}

  // Writes "before", awaits the rest of the pipeline, then records the final status. On
  // EndpointFailure it records the status seen at that moment and rethrows with a bare throw, so
  // the same exception object keeps travelling outward.
  asio::awaitable<void> InvokeAsync(HttpContext& context, RequestNext next) override {
    journal_.push_back("before");
    try {
      co_await next(context);
    } catch (const EndpointFailure&) {
      journal_.push_back("after failure, status " + std::to_string(context.Response().status));
      throw;
    }
    journal_.push_back("after, status " + std::to_string(context.Response().status));
  }

 private:
  // Refers to the caller's vector, which must outlive both the middleware and any pipeline built
  // with it.
  std::vector<std::string>& journal_;
};

// Matches /known/ and anything below it. /known/fail throws before any status is set, so the 200
// the middleware then records is the status the response already carried.
std::shared_ptr<const Endpoint> JournalEndpoint(std::vector<std::string>& journal) {
  return Endpoint::Create(
      {.display_name = "endpoint",
       .route = "/known/{**rest}",
       .methods = {},
       .hosts = {},
       .order = 0,
       .metadata = {},
       .handler = MakeRequestHandler([&journal](HttpContext& context) -> asio::awaitable<void> {
         journal.push_back("endpoint");
         if (context.Request().path == "/known/fail") throw EndpointFailure();
         context.Response().status = 200;
         co_await context.CompleteAsync();
       })});
}

// Stages are added as guard, RecordingMiddleware, waf, then the endpoint or a 404. The guard
// answers /guarded with 421 and the waf answers /known/blocked with 426. Every stage writes to the
// caller's journal by reference.
std::unique_ptr<RequestHandler> Pipeline(std::vector<std::string>& journal) {
  auto endpoints =
      std::make_shared<StaticEndpointDataSource>(EndpointList{JournalEndpoint(journal)});
  return RequestPipelineBuilder(endpoints)
      .Use([&journal](HttpContext& context) {
        journal.push_back("guard");
        if (context.Request().path == "/guarded") context.Reply(HttpStatus::MisdirectedRequest);
      })
      .Use(std::make_shared<RecordingMiddleware>(journal))
      .Use([&journal](HttpContext& context) {
        journal.push_back("waf");
        if (context.Request().path == "/known/blocked") context.Reply(HttpStatus::UpgradeRequired);
      })
      .Build();
}

// A bare GET for site.test; path and raw_target hold the same text, so no percent-decoding or
// normalising differs between them.
FakeHttpContext Request(std::string path) {
  FakeHttpContext context;
  context.request.method = "GET";
  context.request.scheme = "http";
  context.request.authority = "site.test";
  context.request.path = path;
  context.request.raw_target = std::move(path);
  return context;
}

// The middleware must wrap everything added after it: the waf step, the endpoint's 200, the waf's
// own 426 reply and the 404 for an unmatched path. The context must be completed in every case.
TEST(PipelineMiddleware, WrapsTheLaterStepsTheirRepliesTheEndpointAndThe404) {
  struct Case {
    std::string path;
    std::vector<std::string> journal;
    int status;
  };
  const Case cases[] = {
      {"/known/a", {"guard", "before", "waf", "endpoint", "after, status 200"}, 200},
      {"/known/blocked", {"guard", "before", "waf", "after, status 426"}, 426},
      {"/unknown", {"guard", "before", "waf", "after, status 404"}, 404},
  };
  for (const Case& c : cases) {
    std::vector<std::string> journal;
    const auto pipeline = Pipeline(journal);
    FakeHttpContext context = Request(c.path);
    RunAwaitable(pipeline->InvokeAsync(context));
    EXPECT_EQ(journal, c.journal) << c.path;
    EXPECT_EQ(context.response.status, c.status) << c.path;
    EXPECT_TRUE(context.completed) << c.path;
  }
}

// The guard replies 421 before the middleware is reached, so the middleware, the waf and the
// endpoint all stay silent and the journal holds only "guard".
TEST(PipelineMiddleware, AnAnswerOfAnEarlierStepNeverReachesIt) {
  std::vector<std::string> journal;
  const auto pipeline = Pipeline(journal);
  FakeHttpContext context = Request("/guarded");
  RunAwaitable(pipeline->InvokeAsync(context));
  EXPECT_EQ(journal, std::vector<std::string>{"guard"});
  EXPECT_EQ(context.response.status, 421);
}

// The reference caught here and the one rethrown from the stored exception_ptr must have the same
// address. That shows no stage copied, wrapped or replaced the exception on its way out.
TEST(PipelineMiddleware, TheEndpointsExceptionPassesItUnchanged) {
  std::vector<std::string> journal;
  const auto pipeline = Pipeline(journal);
  FakeHttpContext context = Request("/known/fail");
  // The exception object the endpoint threw is the one the caller catches.
  const EndpointFailure* caught = nullptr;
  std::exception_ptr failure;
  try {
    RunAwaitable(pipeline->InvokeAsync(context));
  } catch (const EndpointFailure& e) {
    caught = &e;
    failure = std::current_exception();
  }
  ASSERT_NE(caught, nullptr);
  EXPECT_EQ(journal, (std::vector<std::string>{"guard", "before", "waf", "endpoint",
                                               "after failure, status 200"}));
  try {
    std::rethrow_exception(failure);
  } catch (const EndpointFailure& e) {
    EXPECT_EQ(&e, caught);
  }
}

// The one added first wraps the other. The endpoint writes to inner's journal, so only inner shows
// "endpoint", while both record 200 once it returns.
TEST(PipelineMiddleware, MiddlewareNestInTheOrderAdded) {
  std::vector<std::string> outer;
  std::vector<std::string> inner;
  auto endpoints = std::make_shared<StaticEndpointDataSource>(EndpointList{JournalEndpoint(inner)});
  const auto pipeline = RequestPipelineBuilder(endpoints)
                            .Use(std::make_shared<RecordingMiddleware>(outer))
                            .Use(std::make_shared<RecordingMiddleware>(inner))
                            .Build();
  FakeHttpContext context = Request("/known/x");
  RunAwaitable(pipeline->InvokeAsync(context));
  EXPECT_EQ(outer, (std::vector<std::string>{"before", "after, status 200"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"before", "endpoint", "after, status 200"}));
}

}  // namespace
}  // namespace tallwick::platform::http
