#include "platform/hosting/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/memory_log_sink.h"
#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"
#include "platform/hosting/background_service.h"

namespace tallwick::platform::hosting {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// Records its start and stop in a shared list; everything runs on the control-plane thread.
class RecordingService : public HostedService {
 public:
  RecordingService(std::string name, Events& events) : name_(std::move(name)), events_(events) {}
  std::string_view Name() const override { return name_; }
  asio::awaitable<void> StartAsync(async::CancellationToken) override {
    events_.push_back("start " + name_);
    co_return;
  }
  asio::awaitable<void> StopAsync(async::CancellationToken) override {
    events_.push_back("stop " + name_);
    co_return;
  }

 private:
  std::string name_;
  Events& events_;
};

// Records the lifetime's moments in the same list.
void RecordLifetime(ApplicationLifetime& lifetime, Events& events,
                    std::vector<async::CancellationRegistration>& keep) {
  keep.push_back(lifetime.ApplicationStarted().Register([&] { events.push_back("<started>"); }));
  keep.push_back(lifetime.ApplicationStopping().Register([&] { events.push_back("<stopping>"); }));
  keep.push_back(lifetime.ApplicationStopped().Register([&] { events.push_back("<stopped>"); }));
}

HostOptions CollectFaults(std::vector<HostFault>& faults) {
  HostOptions options;
  options.handle_signals = false;
  options.on_fault = [&faults](const HostFault& fault) { faults.push_back(fault); };
  return options;
}

std::string Message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(Host, StartsInRegistrationOrderAndStopsInReverse) {
  asio::io_context control;
  Events events;
  std::vector<async::CancellationRegistration> keep;
  std::vector<HostFault> ignored_faults;
  Host host(control, CollectFaults(ignored_faults));
  RecordLifetime(host.Lifetime(), events, keep);
  for (const char* name : {"a", "b", "server"}) {
    host.AddHostedService(std::make_shared<RecordingService>(name, events));
  }
  keep.push_back(
      host.Lifetime().ApplicationStarted().Register([&] { host.Lifetime().StopApplication(); }));

  host.Run();

  EXPECT_EQ(events, (Events{"start a", "start b", "start server", "<started>", "<stopping>",
                            "stop server", "stop b", "stop a", "<stopped>"}));
  EXPECT_THROW(host.Run(), InvalidOperationError);
  EXPECT_THROW(host.AddHostedService(std::make_shared<RecordingService>("late", events)),
               InvalidOperationError);
}

class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, StopsOnSignalToTheOwnProcess) {
  asio::io_context control;
  Events events;
  std::vector<async::CancellationRegistration> keep;
  HostOptions options;
  options.handle_signals = true;
  Host host(control, options);
  RecordLifetime(host.Lifetime(), events, keep);
  host.AddHostedService(std::make_shared<RecordingService>("a", events));
  keep.push_back(host.Lifetime().ApplicationStarted().Register(
      [signal = GetParam()] { ASSERT_EQ(::kill(::getpid(), signal), 0); }));

  host.Run();

  EXPECT_EQ(events, (Events{"start a", "<started>", "<stopping>", "stop a", "<stopped>"}));
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, SignalTest, ::testing::Values(SIGTERM, SIGINT));

// Loops until its stopping token fires, then takes a moment to clean up.
class LoopingService : public BackgroundService {
 public:
  explicit LoopingService(Events& events) : events_(events) {}
  std::string_view Name() const override { return "loop"; }

 protected:
  asio::awaitable<void> ExecuteAsync(async::CancellationToken stopping) override {
    events_.push_back("loop running");
    bool cancelled = false;
    try {
      for (;;)
        co_await async::DelayAsync(24h, stopping);
    } catch (const OperationCanceledError&) {
      cancelled = true;
    }
    if (cancelled) {
      events_.push_back("loop cancelled");
      co_await async::DelayAsync(1ms, async::CancellationToken::None());
      events_.push_back("loop finished");
      throw OperationCanceledError();
    }
  }

 private:
  Events& events_;
};

TEST(Host, BackgroundLoopIsCancelledOnStopAndEndsBeforeStopReturns) {
  asio::io_context control;
  Events events;
  std::vector<HostFault> faults;
  std::vector<async::CancellationRegistration> keep;
  Host host(control, CollectFaults(faults));
  RecordLifetime(host.Lifetime(), events, keep);
  host.AddHostedService(std::make_shared<RecordingService>("before", events));
  host.AddHostedService(std::make_shared<LoopingService>(events));
  keep.push_back(
      host.Lifetime().ApplicationStarted().Register([&] { host.Lifetime().StopApplication(); }));

  host.Run();

  // The loop is stopped first and its StopAsync waits for the cancelled loop to finish.
  EXPECT_EQ(events, (Events{"start before", "loop running", "<started>", "<stopping>",
                            "loop cancelled", "loop finished", "stop before", "<stopped>"}));
  EXPECT_TRUE(faults.empty());
}

class FailingService : public BackgroundService {
 public:
  std::string_view Name() const override { return "failing"; }

 protected:
  asio::awaitable<void> ExecuteAsync(async::CancellationToken) override {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    throw std::runtime_error("lost the database");
  }
};

// Keeps looping after the other service failed, then stops the application itself.
class SurvivingService : public BackgroundService {
 public:
  SurvivingService(ApplicationLifetime& lifetime, const std::vector<HostFault>& faults)
      : lifetime_(lifetime), faults_(faults) {}
  std::string_view Name() const override { return "surviving"; }
  int iterations_after_fault = 0;

 protected:
  asio::awaitable<void> ExecuteAsync(async::CancellationToken stopping) override {
    while (faults_.empty())
      co_await async::DelayAsync(1ms, stopping);
    for (; iterations_after_fault < 3; ++iterations_after_fault) {
      co_await async::DelayAsync(1ms, stopping);
    }
    lifetime_.StopApplication();
  }

 private:
  ApplicationLifetime& lifetime_;
  const std::vector<HostFault>& faults_;
};

TEST(Host, AFailingBackgroundServiceIsReportedAndTheHostRunsOn) {
  asio::io_context control;
  std::vector<HostFault> faults;
  Host host(control, CollectFaults(faults));
  host.AddHostedService(std::make_shared<FailingService>());
  auto surviving = std::make_shared<SurvivingService>(host.Lifetime(), faults);
  host.AddHostedService(surviving);

  EXPECT_NO_THROW(host.Run());

  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, HostFault::Kind::kExecuteFailed);
  EXPECT_EQ(faults[0].service, "failing");
  EXPECT_EQ(Message(faults[0].error), "lost the database");
  EXPECT_EQ(surviving->iterations_after_fault, 3);
}

TEST(Host, AFailingBackgroundServiceStopsTheHostWhenSoConfigured) {
  asio::io_context control;
  std::vector<HostFault> faults;
  Events events;
  std::vector<async::CancellationRegistration> keep;
  HostOptions options = CollectFaults(faults);
  options.background_service_exception_behavior = BackgroundServiceExceptionBehavior::kStopHost;
  Host host(control, options);
  RecordLifetime(host.Lifetime(), events, keep);
  host.AddHostedService(std::make_shared<FailingService>());
  host.AddHostedService(std::make_shared<LoopingService>(events));

  host.Run();

  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, HostFault::Kind::kExecuteFailed);
  EXPECT_EQ(events, (Events{"loop running", "<started>", "<stopping>", "loop cancelled",
                            "loop finished", "<stopped>"}));
}

// A StopAsync that ignores its token and waits on something no cancellation reaches.
class StuckService : public HostedService {
 public:
  explicit StuckService(Events& events) : events_(events) {}
  std::string_view Name() const override { return "stuck"; }
  asio::awaitable<void> StartAsync(async::CancellationToken) override { co_return; }
  asio::awaitable<void> StopAsync(async::CancellationToken cancellation) override {
    events_.push_back("stuck stopping");
    registration_ = cancellation.Register([this] { events_.push_back("stuck told to give up"); });
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(executor, 24h);
    co_await forever.async_wait(asio::use_awaitable);
  }

 private:
  Events& events_;
  async::CancellationRegistration registration_;
};

// Stops well, but only when told to hurry.
class SlowService : public HostedService {
 public:
  explicit SlowService(Events& events) : events_(events) {}
  std::string_view Name() const override { return "slow"; }
  asio::awaitable<void> StartAsync(async::CancellationToken) override { co_return; }
  asio::awaitable<void> StopAsync(async::CancellationToken cancellation) override {
    events_.push_back(cancellation.IsCancellationRequested() ? "slow stopping late"
                                                             : "slow stopping");
    co_await async::DelayAsync(24h, cancellation);
  }

 private:
  Events& events_;
};

TEST(Host, StoppingIsBoundedByTheShutdownTimeout) {
  asio::io_context control;
  Events events;
  std::vector<HostFault> faults;
  std::vector<async::CancellationRegistration> keep;
  HostOptions options = CollectFaults(faults);
  options.shutdown_timeout = 20ms;
  Host host(control, options);
  RecordLifetime(host.Lifetime(), events, keep);
  host.AddHostedService(std::make_shared<RecordingService>("first", events));
  host.AddHostedService(std::make_shared<SlowService>(events));
  host.AddHostedService(std::make_shared<StuckService>(events));
  keep.push_back(
      host.Lifetime().ApplicationStarted().Register([&] { host.Lifetime().StopApplication(); }));

  host.Run();

  EXPECT_EQ(events,
            (Events{"start first", "<started>", "<stopping>", "stuck stopping",
                    "stuck told to give up", "slow stopping late", "stop first", "<stopped>"}));
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].kind, HostFault::Kind::kStopTimedOut);
  EXPECT_EQ(faults[0].service, "stuck");
  EXPECT_EQ(faults[1].kind, HostFault::Kind::kStopTimedOut);
  EXPECT_EQ(faults[1].service, "slow");
}

TEST(Host, SlowStopWithinTheTimeoutIsNotAFault) {
  asio::io_context control;
  Events events;
  std::vector<HostFault> faults;
  Host host(control, CollectFaults(faults));

  class TidyService : public RecordingService {
   public:
    using RecordingService::RecordingService;
    asio::awaitable<void> StopAsync(async::CancellationToken cancellation) override {
      co_await async::DelayAsync(1ms, cancellation);
      co_await RecordingService::StopAsync(cancellation);
    }
  };
  host.AddHostedService(std::make_shared<RecordingService>("a", events));
  host.AddHostedService(std::make_shared<TidyService>("tidy", events));
  auto keep =
      host.Lifetime().ApplicationStarted().Register([&] { host.Lifetime().StopApplication(); });

  host.Run();

  EXPECT_EQ(events, (Events{"start a", "start tidy", "stop tidy", "stop a"}));
  EXPECT_TRUE(faults.empty());
}

class FailingStartService : public RecordingService {
 public:
  using RecordingService::RecordingService;
  asio::awaitable<void> StartAsync(async::CancellationToken) override {
    throw InvalidOperationError("no certificate");
    co_return;
  }
};

TEST(Host, AStartFailureStopsWhatStartedAndIsRethrown) {
  asio::io_context control;
  Events events;
  std::vector<async::CancellationRegistration> keep;
  std::vector<HostFault> ignored_faults;
  Host host(control, CollectFaults(ignored_faults));
  RecordLifetime(host.Lifetime(), events, keep);
  host.AddHostedService(std::make_shared<RecordingService>("a", events));
  host.AddHostedService(std::make_shared<FailingStartService>("broken", events));
  host.AddHostedService(std::make_shared<RecordingService>("never", events));

  EXPECT_THROW(host.Run(), InvalidOperationError);

  EXPECT_EQ(events, (Events{"start a", "<stopping>", "stop a", "<stopped>"}));
}

TEST(Host, AStopRequestedDuringStartUpStepMeansRunStartsNothing) {
  asio::io_context control;
  Events events;
  std::vector<HostFault> ignored_faults;
  Host host(control, CollectFaults(ignored_faults));
  host.AddHostedService(std::make_shared<RecordingService>("a", events));

  auto step = [&]() -> asio::awaitable<void> {
    asio::post(control, [&] { host.Lifetime().StopApplication(); });
    co_await async::DelayAsync(24h, host.Lifetime().ApplicationStopping());
  };
  EXPECT_THROW(host.RunUntilComplete(step()), OperationCanceledError);
  host.Run();

  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(host.Lifetime().ApplicationStopped().IsCancellationRequested());
  EXPECT_FALSE(host.Lifetime().ApplicationStarted().IsCancellationRequested());
}

TEST(Host, LogsItsLifetimeAndWhatWentWrong) {
  asio::io_context control;
  Events events;
  tallwick::testing::CapturedLogs logs;
  HostOptions options;
  options.handle_signals = false;
  options.shutdown_timeout = 5ms;
  options.logger = logs.factory.CreateLogger("Tallwick.Hosting");
  Host host(control, options);
  host.AddHostedService(std::make_shared<StuckService>(events));
  host.AddHostedService(std::make_shared<FailingService>());
  auto stop = host.Lifetime().ApplicationStarted().Register(
      [&] { asio::post(control, [&] { host.Lifetime().StopApplication(); }); });

  host.Run();

  EXPECT_EQ(
      logs.sink->Messages(),
      (std::vector<std::string>{
          "Application started.", "Background service failing failed.",
          "Application is shutting down.",
          "Hosted service stuck did not stop within the shutdown time-out of 00:00:00.0050000.",
          "Application stopped."}));
}

}  // namespace
}  // namespace tallwick::platform::hosting
