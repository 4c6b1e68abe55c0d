#include "worker/observability/access_log_shipper.h"

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "models/access_log_models.h"
#include "models/json/app_json_serializer_context.h"
#include "platform/core/errors.h"
#include "platform/http/client/http_client.h"
#include "platform/http/client/http_client_factory.h"
#include "worker/host/controller_http_clients.h"

namespace tallwick::worker::observability {

namespace asio = boost::asio;
namespace client = platform::http::client;
using platform::OperationCanceledError;
using platform::async::CancellationSource;
using platform::async::CancellationToken;

namespace {

// A cancellation signal that fires once `limit` has passed or when one of the linked tokens
// fires. Its timer is released with it.
class DeadlineSignal {
 public:
  DeadlineSignal(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
                 std::span<const CancellationToken> linked)
      : source_(std::make_shared<CancellationSource>(linked)), timer_(executor, limit) {
    // The handler owns the source: it may already be queued when the signal goes away.
    timer_.async_wait([source = source_](const boost::system::error_code& error) {
      if (!error) source->Cancel();
    });
  }
  DeadlineSignal(const DeadlineSignal&) = delete;
  DeadlineSignal& operator=(const DeadlineSignal&) = delete;
  ~DeadlineSignal() { timer_.cancel(); }

  CancellationToken Token() const noexcept { return source_->Token(); }

 private:
  std::shared_ptr<CancellationSource> source_;
  asio::steady_timer timer_;
};

// The batch's JSON text. The model takes the list itself for the time of writing and gives it
// back on every path, so the one list keeps its room.
std::string SerializeBatch(AccessLogShipper::Batch& batch) {
  struct Lend {
    AccessLogShipper::Batch& batch;
    models::AccessLogBatchModel model;
    explicit Lend(AccessLogShipper::Batch& b) : batch(b), model{std::move(b)} {}
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
    ~Lend() { batch = std::move(model.Entries); }
  } lend(batch);
  return models::AppJsonSerializerContext::Default().Serialize(lend.model);
}

// Reads the reply's body to its end without keeping it, so that its connection goes back to the
// pool. The reply has been judged already: a failure here changes nothing.
asio::awaitable<void> DiscardBodyAsync(client::HttpClientResponse& response) {
  std::array<char, 4096> sink{};
  try {
    std::size_t read = 0;
    do {
      read = co_await response.ReadBodyAsync(sink);
    } while (read != 0);
  } catch (const client::HttpRequestError&) {
  } catch (const platform::TimeoutError&) {
  } catch (const OperationCanceledError&) {
  }
}

}  // namespace

AccessLogShipper::AccessLogShipper(AccessLogChannel& channel, client::HttpClientFactory& clients,
                                   platform::logging::Logger logger, Timing timing)
    : channel_(channel), clients_(clients), logger_(std::move(logger)), timing_(timing) {}

asio::awaitable<void> AccessLogShipper::ExecuteAsync(CancellationToken stopping_token) {
  Batch batch;
  batch.reserve(kMaxBatchSize);
  while (!stopping_token.IsCancellationRequested()) {
    bool stop = false;
    try {
      co_await DrainAsync(batch, stopping_token);
      if (!batch.empty()) co_await PostBatchAsync(batch, stopping_token);
    } catch (const OperationCanceledError&) {
      if (stopping_token.IsCancellationRequested()) {
        stop = true;
      } else {
        logger_.LogWarning(std::current_exception(),
                           "Access-log shipper iteration faulted; continuing.");
      }
    } catch (...) {
      logger_.LogWarning(std::current_exception(),
                         "Access-log shipper iteration faulted; continuing.");
    }
    if (stop) {
      if (!batch.empty()) co_await LastAttemptAsync(batch);
      batch.clear();
      break;
    }
    batch.clear();
  }
}

asio::awaitable<void> AccessLogShipper::LastAttemptAsync(Batch& batch) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const DeadlineSignal limit(executor, timing_.last_attempt_limit, {});
  const CancellationToken limit_token = limit.Token();
  try {
    co_await PostBatchAsync(batch, limit_token);
  } catch (...) {  // the service is ending: nothing is left to tell
  }
}

asio::awaitable<void> AccessLogShipper::DrainAsync(Batch& batch, CancellationToken stopping) {
  AccessLogEntryPtr first = co_await channel_.ReadAsync(stopping);
  batch.push_back(std::move(first));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::array linked{stopping};
  const DeadlineSignal window(executor, timing_.window, linked);
  const CancellationToken window_token = window.Token();
  // Moves what the channel holds into the batch, up to a full batch.
  const auto take_queued = [this, &batch] {
    AccessLogEntryPtr entry;
    while (batch.size() < kMaxBatchSize && channel_.TryRead(entry))
      batch.push_back(std::move(entry));
  };
  try {
    for (take_queued(); batch.size() < kMaxBatchSize; take_queued()) {
      // Woken once the channel holds what the batch lacks, not for every entry.
      const bool readable =
          co_await channel_.WaitToReadAsync(window_token, kMaxBatchSize - batch.size());
      if (!readable) break;
    }
  } catch (const OperationCanceledError&) {
    // The window is over, or the service is stopping. Either way what came during the window
    // joins the batch (the wait above only asked to be woken for a full batch); when stopping,
    // the batch then keeps what it holds.
    take_queued();
    if (stopping.IsCancellationRequested()) throw;
  }
}

asio::awaitable<void> AccessLogShipper::PostBatchAsync(Batch& batch,
                                                       CancellationToken cancellation) {
  client::HttpClient controller = clients_.CreateClient(host::kControllerClient);
  client::HttpClientRequest request;
  request.method = "POST";
  request.uri = std::string(kBatchPath);
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  request.body = std::make_unique<client::StringBodySource>(SerializeBatch(batch));
  // A reply whose body stalls ends after the client's own time-out instead of holding the
  // shipper.
  request.activity_timeout = controller.Timeout();

  const std::size_t count = batch.size();
  std::optional<std::string> reason;
  try {
    client::HttpClientResponse response =
        co_await controller.SendAsync(std::move(request), cancellation);
    const int status = response.StatusCode();
    if (status < 200 || status > 299) {
      logger_.LogWarning(
          "Access-log batch of {Count} returned {Status} from controller; batch dropped.", count,
          status);
    }
    co_await DiscardBodyAsync(response);
  } catch (const client::HttpRequestError& e) {
    reason = e.what();
  } catch (const platform::TimeoutError& e) {
    reason = e.what();
  } catch (const OperationCanceledError& e) {
    reason = e.what();
  }
  if (reason) {
    logger_.LogInformation(
        "Access-log batch of {Count} could not reach controller: {Reason}. Batch dropped.", count,
        *reason);
  }
}

}  // namespace tallwick::worker::observability
