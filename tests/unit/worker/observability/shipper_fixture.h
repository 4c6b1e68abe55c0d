/*
 * Builds the world the shipper tests run in: Entry(i) makes numbered access-log models,
 * EntryJson(i) gives the text the controller must receive for each, and ExpectEntries parses that
 * text and compares it with a received batch through ExpectSameJson. ShipperTest enrolls a worker
 * identity against the fake controller. Start then makes a new shipper on the shared channel and
 * runs the worker's io context on runner_, while Stop runs StopAsync on that same context and
 * joins the thread. A client hook reads base_override_ under mutex_, so a test can redirect posts
 * while the shipper runs. Lines turns the shared log sink's shipper records into text.
 */
#pragma once

// The access-log shipper of one enrolled worker against the fake controller over mutual TLS:
// numbered entries with the literal JSON text the controller must receive for each, the service
// run on a thread of its own, and the shipper's own log lines.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_access_log_endpoint.h"
#include "models/access_log_models.h"
#include "platform/async/cancellation.h"
#include "unit/worker/security/security_fixture.h"
#include "worker/host/controller_http_clients.h"
#include "worker/observability/access_log_channel.h"
#include "worker/observability/access_log_shipper.h"

namespace tallwick::worker::observability::testing {

using namespace std::chrono_literals;
using tallwick::testing::FakeAccessLogEndpoint;
using tallwick::testing::FakeController;
using tallwick::testing::ReceivedAccessLogBatch;

// Entry `i`: even numbers carry every part (TLS details, a WAF decision, text that JSON must
// escape), odd ones leave out what may be left out.
inline std::shared_ptr<const models::AccessLogEntry> Entry(int i) {
  using namespace models;
  const std::string n = std::to_string(i);
  // Even entries keep fractional seconds and a +01:00 offset, which EntryJson expects back
  // unchanged.
  const DateTimeOffset at = *DateTimeOffset::TryParseIso8601(
      i % 2 == 0 ? "2026-12-17T23:15:07.12+01:00" : "2026-12-17T22:15:07+00:00");
  if (i % 2 == 0) {
    return std::make_shared<const AccessLogEntry>(AccessLogEntry{
        at, AccessLogWorker{Guid::Parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF"), "eu-west", "edge"},
        AccessLogRequest{"shop.example", "POST", "/cart/" + n, "?id=" + n + "&token=REDACTED",
                         "HTTP/2", "2001:db8::7",
                         "Mozilla/5.0 (K\xC3\xA4"
                         "fer) \"quoted\"",
                         1024, "https://ref.example/<a>"},
        AccessLogResponse{201, 2.5, 17},
        AccessLogProxy{Guid::Parse("11111111-1111-4111-8111-111111111111"),
                       Guid::Parse("22222222-2222-4222-8222-222222222222"),
                       Guid::Parse("33333333-3333-4333-8333-333333333333"),
                       Guid::Parse("44444444-4444-4444-8444-444444444444")},
        AccessLogTls{"shop.example", "Tls13"}, AccessLogWaf{"Allow", "rule-" + n}, "corr-" + n});
  }
  // Odd entries leave the optional parts empty, and EntryJson writes those as null. The empty user
  // agent stays an empty string, and the duration of 4 must appear as the integer 4.
  return std::make_shared<const AccessLogEntry>(
      AccessLogEntry{at, AccessLogWorker{std::nullopt, "us-east", "default"},
                     AccessLogRequest{"blog.example", "GET", "/", std::nullopt, "HTTP/1.1",
                                      std::nullopt, "", std::nullopt},
                     AccessLogResponse{404, 4, std::nullopt}, AccessLogProxy{}, std::nullopt,
                     std::nullopt, "corr-" + n});
}

// The JSON text of Entry(i), as the controller must read it.
inline std::string EntryJson(int i) {
  const std::string n = std::to_string(i);
  if (i % 2 == 0) {
    // The Guid parsed from upper-case text is expected in lower case.
    return R"({"Timestamp":"2026-12-17T23:15:07.12+01:00",)"
           R"("Worker":{"WorkerId":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","Region":"eu-west",)"
           R"("Pool":"edge"},)"
           R"("Request":{"Host":"shop.example","Method":"POST","Path":"/cart/)" +
           n + R"(","Query":"?id=)" + n +
           R"(\u0026token=REDACTED","Protocol":"HTTP/2","ClientIp":"2001:db8::7",)"
           R"("UserAgent":"Mozilla/5.0 (K\u00E4fer) \u0022quoted\u0022","Bytes":1024,)"
           R"("Referer":"https://ref.example/\u003Ca\u003E"},)"
           R"("Response":{"Status":201,"DurationMs":2.5,"Bytes":17},)"
           R"("Proxy":{"SiteId":"11111111-1111-4111-8111-111111111111",)"
           R"("RouteId":"22222222-2222-4222-8222-222222222222",)"
           R"("ClusterId":"33333333-3333-4333-8333-333333333333",)"
           R"("DestinationId":"44444444-4444-4444-8444-444444444444"},)"
           R"("Tls":{"Sni":"shop.example","Protocol":"Tls13"},)"
           R"("Waf":{"Decision":"Allow","RuleId":"rule-)" +
           n + R"("},"CorrelationId":"corr-)" + n + R"("})";
  }
  return R"({"Timestamp":"2026-12-17T22:15:07+00:00",)"
         R"("Worker":{"WorkerId":null,"Region":"us-east","Pool":"default"},)"
         R"("Request":{"Host":"blog.example","Method":"GET","Path":"/","Query":null,)"
         R"("Protocol":"HTTP/1.1","ClientIp":null,"UserAgent":"","Bytes":null,"Referer":null},)"
         R"("Response":{"Status":404,"DurationMs":4,"Bytes":null},)"
         R"("Proxy":{"SiteId":null,"RouteId":null,"ClusterId":null,"DestinationId":null},)"
         R"("Tls":null,"Waf":null,"CorrelationId":"corr-)" +
         n + R"("})";
}

// Compares two JSON values member by member: the same names in the same order, and the same
// values of the same JSON kinds (4 is not 4.0).
inline void ExpectSameJson(const boost::json::value& expected, const boost::json::value& actual,
                           const std::string& where) {
  // Objects must list the same names in the same order before their values are compared one by
  // one.
  if (expected.is_object() && actual.is_object()) {
    std::vector<std::string> expected_names;
    std::vector<std::string> actual_names;
    for (const auto& member : expected.as_object())
      expected_names.emplace_back(member.key());
    for (const auto& member : actual.as_object())
      actual_names.emplace_back(member.key());
    // ASSERT returns from this call on a mismatch, so at() below only looks up names the actual
    // object has.
    ASSERT_EQ(expected_names, actual_names) << where;
    for (const auto& member : expected.as_object()) {
      ExpectSameJson(member.value(), actual.as_object().at(member.key()),
                     where + "." + std::string(member.key()));
    }
    return;
  }
  // The kind check keeps an integer from passing for a double of the same value.
  EXPECT_EQ(expected.kind(), actual.kind()) << where;
  EXPECT_EQ(boost::json::serialize(expected), boost::json::serialize(actual)) << where;
}

// Checks that `batch` holds Entry(first) to Entry(first + count - 1), in that order.
inline void ExpectEntries(const ReceivedAccessLogBatch& batch, int first, int count) {
  // The body's top level must hold exactly one member, Entries.
  EXPECT_EQ(batch.members, std::vector<std::string>{"Entries"}) << batch.raw;
  // ASSERT stops this check before indexing past the received entries.
  ASSERT_EQ(batch.entries.size(), static_cast<std::size_t>(count)) << batch.raw;
  for (int k = 0; k < count; ++k) {
    ExpectSameJson(boost::json::parse(EntryJson(first + k)), batch.entries[k],
                   "entry " + std::to_string(first + k));
  }
}

class ShipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // OptionsFor takes controller_'s address, which is why controller_ is declared before worker_.
    worker_ = std::make_unique<security::testing::WorkerIdentity>(
        security::testing::OptionsFor(dir_, &controller_));
    // Enrolled once per test, before any Start.
    worker_->Enroll();
    // Lets a test send the shipper's posts elsewhere; each post takes a new client.
    worker_->clients.AddClient(
        host::kControllerClient, [this](platform::http::client::HttpClient& client) {
          // The hook may run while the test is setting base_override_ from its own thread, hence
          // the lock.
          const std::lock_guard lock(mutex_);
          // Without an override, the client keeps the base address it was configured with.
          if (base_override_) {
            client.SetBaseAddress(platform::net::Uri::TryCreateAbsolute(*base_override_));
          }
        });
  }
  // A std::thread that is still joinable when destroyed ends the process, so any running shipper
  // is stopped and its thread joined.
  void TearDown() override { StopIfRunning(); }
  void StopIfRunning() {
    if (runner_.joinable()) Stop();
  }

  void SetControllerBase(std::optional<std::string> base) {
    const std::lock_guard lock(mutex_);
    base_override_ = std::move(base);
  }

  void Start(AccessLogShipperTiming timing) {
    shipper_ = std::make_shared<AccessLogShipper>(
        channel_, worker_->clients,
        worker_->logs.factory.CreateLogger(AccessLogShipper::kLogCategory), timing);
    // A previous Stop called io.stop(), and run() returns at once until restart() clears that.
    worker_->io.restart();
    // StartAsync is detached; its outcome shows only through the batches and log lines it
    // produces.
    boost::asio::co_spawn(worker_->io, shipper_->StartAsync({}), boost::asio::detached);
    runner_ = std::thread([this] { worker_->io.run(); });
  }
  // Stops the service as the host does, on its own thread; returns how long that took.
  std::chrono::steady_clock::duration Stop() {
    const auto begin = std::chrono::steady_clock::now();
    // StopAsync runs on the service's own io context, and the future lets the test thread wait for
    // it.
    std::future<void> stopped =
        boost::asio::co_spawn(worker_->io, shipper_->StopAsync({}), boost::asio::use_future);
    // The 30 s bound turns a stop that never finishes into a test failure instead of a hang.
    if (stopped.wait_for(30s) == std::future_status::ready) {
      stopped.get();
    } else {
      ADD_FAILURE() << "the shipper did not stop";
    }
    // Measured before the io context is stopped, so only StopAsync's own time is counted.
    const auto took = std::chrono::steady_clock::now() - begin;
    // Stopping the io context makes run() return so the runner thread can be joined.
    worker_->io.stop();
    runner_.join();
    return took;
  }

  void Write(int first, int count) {
    // A failed ASSERT here leaves only this helper; the calling test is marked failed but goes on.
    for (int i = first; i < first + count; ++i)
      ASSERT_TRUE(channel_.TryWrite(Entry(i)));
  }
  // Waits until the shipper has taken every queued entry.
  bool WaitUntilTaken() const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (channel_.Count() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  FakeAccessLogEndpoint& Endpoint() { return controller_.AccessLog(); }

  // The shipper's lines, as "Level: message".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : worker_->logs.sink->Records()) {
      // The sink is shared by the whole worker, so records of other categories are skipped.
      if (r->Category() != AccessLogShipper::kLogCategory) continue;
      out.push_back(std::string(platform::logging::ToString(r->Level())) + ": " +
                    std::string(r->Message()));
    }
    return out;
  }
  bool WaitForLines(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Lines().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  tallwick::testing::TempDir dir_;
  FakeController controller_{security::testing::ControllerOptions()};
  std::unique_ptr<security::testing::WorkerIdentity> worker_;
  // Shared by every Start, so entries written before Start or after Stop wait here.
  AccessLogChannel channel_;
  std::shared_ptr<AccessLogShipper> shipper_;
  std::thread runner_;
  // Guards base_override_ between the test thread and the client hook.
  std::mutex mutex_;
  std::optional<std::string> base_override_;
};

}  // namespace tallwick::worker::observability::testing
