#pragma once

// The background service that ships access-log entries to the controller: it reads the channel,
// gathers the entries into a batch of at most 200 (posted as soon as it is full, else 5 seconds
// after its first entry was taken) and posts each batch once to POST worker/access-log/batch
// through the "controller" client. A batch is dropped after its one post, whatever the outcome:
// no retry, no back-off, no store. At stop, a batch already gathered gets one last attempt of at
// most 2 seconds.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/hosting/background_service.h"
#include "platform/logging/logger.h"
#include "worker/observability/access_log_channel.h"

namespace tallwick::platform::http::client {
class HttpClientFactory;
}

namespace tallwick::worker::observability {

// The shipper's two durations; the defaults are the service's. Tests shorten them.
struct AccessLogShipperTiming {
  // How long a batch gathers after its first entry was taken.
  std::chrono::milliseconds window{std::chrono::seconds(5)};
  // The limit of the last attempt at stop.
  std::chrono::milliseconds last_attempt_limit{std::chrono::seconds(2)};
};

class AccessLogShipper final : public platform::hosting::BackgroundService {
 public:
  static constexpr std::size_t kMaxBatchSize = 200;
  // The path of the post, relative to the controller's base address (it keeps the base
  // address's path up to its last "/").
  static constexpr std::string_view kBatchPath = "worker/access-log/batch";
  // The category of the shipper's logger.
  static constexpr std::string_view kLogCategory = "Tallwick.Worker.Services.AccessLogShipper";

  using Timing = AccessLogShipperTiming;

  using Batch = std::vector<AccessLogEntryPtr>;

  // `channel` and `clients` (the source of the "controller" client) must outlive the service.
  AccessLogShipper(AccessLogChannel& channel, platform::http::client::HttpClientFactory& clients,
                   platform::logging::Logger logger, Timing timing = {});

  std::string_view Name() const override { return "AccessLogShipper"; }

  // Fills `batch` from the channel: waits for a first entry (only `stopping` ends that wait), then
  // takes entries until the batch holds kMaxBatchSize or the window has passed. Throws
  // OperationCanceledError when `stopping` fires; the batch keeps what it gathered.
  boost::asio::awaitable<void> DrainAsync(Batch& batch,
                                          platform::async::CancellationToken stopping);

  // Posts `batch` once. A reply of any status, a failed request and a cancelled or timed-out one
  // complete normally (each but a 2xx reply with its log line); other failures propagate.
  boost::asio::awaitable<void> PostBatchAsync(Batch& batch,
                                              platform::async::CancellationToken cancellation);

 protected:
  boost::asio::awaitable<void> ExecuteAsync(
      platform::async::CancellationToken stopping_token) override;

 private:
  // The post of a batch gathered when the service stops, under a limit of its own; every failure
  // is swallowed.
  boost::asio::awaitable<void> LastAttemptAsync(Batch& batch);

  AccessLogChannel& channel_;
  platform::http::client::HttpClientFactory& clients_;
  platform::logging::Logger logger_;
  Timing timing_;
};

}  // namespace tallwick::worker::observability
