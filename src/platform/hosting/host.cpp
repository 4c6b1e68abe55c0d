/*
 * Runs hosted services on a caller-supplied io_context that the calling thread drives. Run drives
 * RunAsync, which starts services in order, fires ApplicationStarted, waits for the stopping
 * token, then stops the started services in reverse under one shared time-out before firing
 * ApplicationStopped. Background-service faults, failed or overrunning stops and throwing handlers
 * all go through Impl::Report. Services must be added before Run, and Run works once.
 */
#include "platform/hosting/host.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"
#include "platform/hosting/background_service.h"

namespace tallwick::platform::hosting {

namespace asio = boost::asio;

namespace {

void LogFault(const platform::logging::Logger& logger, const HostFault& fault,
              std::chrono::milliseconds shutdown_timeout) {
  switch (fault.kind) {
    case HostFault::Kind::kExecuteFailed:
      logger.LogError(fault.error, "Background service {Service} failed.", fault.service);
      break;
    case HostFault::Kind::kStopFailed:
      logger.LogError(fault.error, "Stopping hosted service {Service} failed.", fault.service);
      break;
    case HostFault::Kind::kStopTimedOut:
      logger.LogWarning(
          "Hosted service {Service} did not stop within the shutdown time-out of {Timeout}.",
          fault.service, shutdown_timeout);
      break;
    case HostFault::Kind::kUnhandledHandler:
      logger.LogError(fault.error, "Unhandled exception on the control-plane context.");
      break;
  }
}

void WriteToStderr(const HostFault& fault) {
  // Indexed by the numeric value of fault.kind, so this array must follow the order of the
  // HostFault::Kind enumerators.
  static constexpr const char* kWhat[] = {"background service failed", "stopping failed",
                                          "stopping did not finish within the shutdown time-out",
                                          "unhandled exception on the control-plane context"};
  std::string message;
  if (fault.error) {
    try {
      // Rethrown only to read what(); for example "host: worker: stopping failed: boom", and
      // without a service or error, just "host: " and the description.
      std::rethrow_exception(fault.error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  std::fprintf(stderr, "host: %s%s%s%s%s\n", fault.service.c_str(),
               fault.service.empty() ? "" : ": ", kWhat[static_cast<int>(fault.kind)],
               message.empty() ? "" : ": ", message.c_str());
}

}  // namespace

struct Host::Impl {
  Impl(asio::io_context& control, HostOptions o) : context(control), options(std::move(o)) {}

  void Report(const HostFault& fault) const {
    LogFault(options.logger, fault, options.shutdown_timeout);
    if (options.on_fault) {
      options.on_fault(fault);
    } else if (!options.logger.IsEnabled(platform::logging::LogLevel::Error)) {
      WriteToStderr(fault);
    }
  }

  // Runs the lifetime callbacks; a callback that throws does not derail the host.
  void Notify(void (ApplicationLifetime::*notify)()) {
    try {
      (lifetime.*notify)();
    } catch (...) {
      Report({HostFault::Kind::kUnhandledHandler, {}, std::current_exception()});
    }
  }

  void InstallSignalHandling() {
    // Both RunUntilComplete and Run call this; the optional keeps a second call from adding
    // another signal set.
    if (!options.handle_signals || signals) return;
    signals.emplace(context, SIGINT, SIGTERM);
    signals->async_wait([this](const boost::system::error_code& error, int signal) {
      // The wait is not re-armed, so only the first signal is handled; an error arrives when the
      // set is destroyed with the wait pending.
      if (error) return;
      options.logger.LogInformation("Received {Signal}; shutting down.",
                                    signal == SIGTERM ? "SIGTERM" : "SIGINT");
      lifetime.StopApplication();
    });
  }

  // Runs the context on this thread until `task` has finished; rethrows what it threw.
  void Drive(asio::awaitable<void> task) {
    struct Outcome {
      bool done = false;
      std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    // The outcome is shared so the completion handler stays valid even if Drive leaves by
    // exception with the task unfinished.
    asio::co_spawn(context, std::move(task), [outcome](std::exception_ptr error) {
      outcome->done = true;
      outcome->error = error;
    });
    // A context that ran out of work stays stopped and its run_one returns 0 at once, so an
    // earlier drive must be undone first.
    context.restart();
    while (!outcome->done) {
      std::size_t handled = 0;
      try {
        // One handler at a time lets the loop check done after each; a throwing handler is
        // reported and the loop goes on instead of unwinding.
        handled = context.run_one();
      } catch (...) {
        Report({HostFault::Kind::kUnhandledHandler, {}, std::current_exception()});
        continue;
      }
      // With the task unfinished, 0 from run_one means the context was stopped; looping again
      // would spin, so this is an error.
      if (handled == 0 && !outcome->done) {
        throw InvalidOperationError(
            "The control-plane context was stopped while the host was running; use "
            "StopApplication to stop the application.");
      }
    }
    if (outcome->error) std::rethrow_exception(outcome->error);
  }

  asio::awaitable<void> RunAsync() {
    const async::CancellationToken stopping = lifetime.ApplicationStopping();
    std::size_t started = 0;
    std::exception_ptr start_error;
    for (const auto& service : services) {
      if (stopping.IsCancellationRequested()) break;
      try {
        co_await service->StartAsync(stopping);
        // Counted only once StartAsync finished, so StopServicesAsync stops exactly the services
        // that started.
        ++started;
      } catch (const OperationCanceledError&) {
        // Cancellation during start caused by a stop request is an ordinary early stop, not a
        // start failure.
        if (!stopping.IsCancellationRequested()) start_error = std::current_exception();
      } catch (...) {
        start_error = std::current_exception();
      }
      if (start_error) {
        options.logger.LogError(start_error, "Hosted service {Service} failed to start.",
                                service->Name());
        break;
      }
    }

    if (!start_error && !stopping.IsCancellationRequested()) {
      Notify(&ApplicationLifetime::NotifyStarted);
      options.logger.LogInformation("Application started.");
      co_await async::WaitForCancellationAsync(stopping);
    }
    // After a start failure nothing has cancelled stopping yet, so this fires ApplicationStopping
    // before any service stops.
    Notify(&ApplicationLifetime::StopApplication);
    options.logger.LogInformation("Application is shutting down.");
    co_await StopServicesAsync(started);
    Notify(&ApplicationLifetime::NotifyStopped);
    options.logger.LogInformation("Application stopped.");
    // The start error surfaces only after full shutdown, so Run throws it once ApplicationStopped
    // has fired.
    if (start_error) std::rethrow_exception(start_error);
  }

  // Stops services [0, started) in reverse order, all within one shutdown time-out.
  asio::awaitable<void> StopServicesAsync(std::size_t started) {
    const auto executor = co_await asio::this_coro::executor;
    // One deadline covers every service: with a 30 s time-out and a first stop taking 20 s, the
    // others share the remaining 10 s.
    const auto deadline = asio::steady_timer::clock_type::now() + options.shutdown_timeout;
    // Shared because the timer's handler and the StopAsync calls that hold its token can outlive
    // this coroutine.
    auto timeout = std::make_shared<async::CancellationSource>();
    asio::steady_timer deadline_timer(executor, deadline);
    deadline_timer.async_wait([timeout](const boost::system::error_code& error) {
      // The timer's destruction at the end of the coroutine cancels the wait with an error, so
      // only real expiry cancels the source.
      if (!error) timeout->Cancel();
    });
    // Counts started-1 down to 0; with zero started services the body never runs.
    for (std::size_t i = started; i-- > 0;) {
      co_await StopOneAsync(*services[i], timeout, deadline);
    }
  }

  // Waits for one StopAsync until it finishes or the deadline passes; a StopAsync that overruns
  // is left to finish on its own.
  asio::awaitable<void> StopOneAsync(HostedService& service,
                                     std::shared_ptr<async::CancellationSource> timeout,
                                     asio::steady_timer::time_point deadline) {
    struct Completion {
      bool finished = false;
      std::exception_ptr error;
      asio::steady_timer* waiter = nullptr;
    };
    auto completion = std::make_shared<Completion>();
    const auto executor = co_await asio::this_coro::executor;
    // The completion is shared because a StopAsync that overruns completes after StopOneAsync has
    // returned.
    asio::co_spawn(executor, service.StopAsync(timeout->Token()),
                   [completion](std::exception_ptr error) {
                     completion->finished = true;
                     completion->error = error;
                     if (completion->waiter) completion->waiter->cancel();
                   });
    if (!completion->finished) {
      asio::steady_timer waiter(executor, deadline);
      completion->waiter = &waiter;
      // as_tuple turns the cancel from the completion handler into an error code instead of an
      // exception.
      co_await waiter.async_wait(asio::as_tuple(asio::use_awaitable));
      completion->waiter = nullptr;
    }
    const std::string name(service.Name());
    // A StopAsync that gave up because the time-out fired counts as timed out, whichever of the
    // two timers ran first.
    if (!completion->finished ||
        (timeout->IsCancellationRequested() && async::IsOperationCanceled(completion->error))) {
      // Cancelling here makes the token fire for the remaining services even if the deadline
      // timer's handler has not run yet.
      timeout->Cancel();
      Report({HostFault::Kind::kStopTimedOut, name, nullptr});
    } else if (completion->error) {
      Report({HostFault::Kind::kStopFailed, name, completion->error});
    }
  }

  asio::io_context& context;
  HostOptions options;
  ApplicationLifetime lifetime;
  std::vector<std::shared_ptr<HostedService>> services;
  std::optional<asio::signal_set> signals;
  // Set only by Run, so RunUntilComplete can drive preparatory steps any number of times before
  // Run.
  bool ran = false;
};

Host::Host(asio::io_context& control_context, HostOptions options)
    : impl_(std::make_unique<Impl>(control_context, std::move(options))) {}

Host::~Host() {
  // The fault handlers hold a raw pointer to Impl; a service that outlives the host must not call
  // into it.
  for (const auto& service : impl_->services) {
    if (auto* background = dynamic_cast<BackgroundService*>(service.get())) {
      background->SetFaultHandler(nullptr);
    }
  }
}

asio::io_context& Host::Context() noexcept {
  return impl_->context;
}

ApplicationLifetime& Host::Lifetime() noexcept {
  return impl_->lifetime;
}

void Host::AddHostedService(std::shared_ptr<HostedService> service) {
  if (!service) throw ArgumentError("service");
  if (impl_->ran) throw InvalidOperationError("Services cannot be added once the host has run.");
  if (auto* background = dynamic_cast<BackgroundService*>(service.get())) {
    background->SetFaultHandler(
        [impl = impl_.get(), name = std::string(service->Name())](std::exception_ptr error) {
          impl->Report({HostFault::Kind::kExecuteFailed, name, error});
          // Otherwise the fault is only reported and the other services keep running.
          if (impl->options.background_service_exception_behavior ==
              BackgroundServiceExceptionBehavior::kStopHost) {
            impl->lifetime.StopApplication();
          }
        });
  }
  impl_->services.push_back(std::move(service));
}

void Host::RunUntilComplete(asio::awaitable<void> step) {
  if (impl_->ran) throw InvalidOperationError("The host has already run.");
  impl_->InstallSignalHandling();
  impl_->Drive(std::move(step));
}

void Host::Run() {
  if (impl_->ran) throw InvalidOperationError("The host has already run.");
  impl_->ran = true;
  impl_->InstallSignalHandling();
  struct RestoreSignals {
    Impl& impl;
    // Destroying the set on every exit from Run, normal or by exception, removes its SIGINT and
    // SIGTERM registrations.
    ~RestoreSignals() { impl.signals.reset(); }
  } restore{*impl_};
  impl_->Drive(impl_->RunAsync());
}

}  // namespace tallwick::platform::hosting
