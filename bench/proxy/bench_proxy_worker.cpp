// The worker's data plane (front end and proxy engine) with one site that sends every request to
// one upstream, for side-by-side proxy benchmarks. The bootstrap is applied in-process, the way the
// synchronisation applies the controller's.
//
//   bench_proxy_worker --threads 2 --http-port 8080 --https-port 8443
//                      --upstream http://127.0.0.1:9000 --cert c.pem --key k.pem --host bench.test
//                      [--access-log on|off] [--access-log-reader drain|none]
//
// --access-log off (the default is on) leaves the access-log middleware out of the pipeline: no
// summary or detail line, no entry for the controller. The entries go into the channel to the
// controller; with --access-log-reader drain (the default) a reader on the control thread takes
// them in batches of 200 and lets them go, as the shipper does while the controller takes every
// batch (without the batches' encoding and posting); with "none" nobody reads, so the channel stays
// full and drops its oldest entry on every write, as while the controller is away. The site answers
// for --host and for "127.0.0.1" (clients that send no SNI and an IP literal as Host). Prints
// "ready" once listening; stops on SIGINT or SIGTERM.
//
// With "--telemetry on" the worker's forwarding runs as it does when the controller switches it on:
// its tracer and meter providers, listening to the request path's sources, export over OTLP/HTTP
// to a local sink that answers 200 (the standard OTEL_* variables tune the schedules); with
// "--telemetry upstream" they export to the upstream server instead, another process, as the
// controller is another machine (an nginx that answers 200 to any request will do), or, with
// "--telemetry-endpoint URL", to that base URL instead (a sink on CPUs of its own). With
// "--telemetry listen" a span listener takes every span of the HTTP server, the HTTP client and
// the proxy (and drops it when stopped) and an in-memory collector aggregates both request-duration
// histograms: the request path's cost with tracing and metrics on, short of exporting.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "otlp_sink.h"
#include "platform/async/cancellation.h"
#include "platform/core/errors.h"
#include "platform/core/file_io.h"
#include "platform/http/client/http_client_factory.h"
#include "platform/logging/console_sink.h"
#include "platform/logging/logger_factory.h"
#include "platform/proxy/forwarding_telemetry.h"
#include "platform/telemetry/activity_listener.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "platform/telemetry/instrumentation/http_client_instrumentation.h"
#include "platform/telemetry/instrumentation/http_semantic_conventions.h"
#include "platform/telemetry/instrumentation/http_server_instrumentation.h"
#include "stop_signals.h"
#include "worker/host/otlp_telemetry_provider_factory.h"
#include "worker/host/worker_data_plane.h"
#include "worker/observability/access_log_channel.h"
#include "worker/observability/request_path_telemetry.h"
#include "worker/observability/telemetry_pipeline_service.h"

namespace {

using namespace tallwick;

models::WorkerBootstrapModel Bootstrap(const std::string& host, const std::string& upstream,
                                       const std::string& cert_pem, const std::string& key_pem) {
  models::WorkerBootstrapModel bootstrap;
  bootstrap.ConfigGeneration = 1;
  models::SiteModel site;
  site.SiteId = platform::Guid::NewGuid();
  site.DisplayName = host;
  site.HostNames = models::List<std::string>{{host, std::string("127.0.0.1")}};
  site.Features = models::SiteFeatures::EnableHttp2;
  models::DestinationModel destination;
  destination.DestinationId = platform::Guid::NewGuid();
  destination.Address = upstream;
  models::ClusterModel cluster;
  cluster.ClusterId = platform::Guid::NewGuid();
  cluster.SiteId = site.SiteId;
  cluster.Destinations = models::List<models::DestinationModel>{{destination}};
  models::RouteModel route;
  route.RouteId = platform::Guid::NewGuid();
  route.SiteId = site.SiteId;
  route.ClusterId = cluster.ClusterId;
  site.Routes = models::List<models::RouteModel>{{route}};
  site.Clusters = models::List<models::ClusterModel>{{cluster}};
  bootstrap.Sites = models::List<models::SiteModel>{{site}};
  models::CertificateBundleModel bundle;
  bundle.CertificateId = platform::Guid::NewGuid();
  bundle.HostNames = models::List<std::string>{{host}};
  bundle.LeafCertificatePem = cert_pem;
  bundle.PrivateKeyPem = key_pem;
  bootstrap.Certificates = models::List<models::CertificateBundleModel>{{bundle}};
  return bootstrap;
}

// Listens the way the telemetry pipeline does, without exporting.
struct TelemetryListeners {
  platform::telemetry::ActivityListener spans{{
      .should_listen_to =
          [](const platform::telemetry::ActivitySource& source) {
            using namespace platform::telemetry::instrumentation;
            return source.Name() == HttpServerInstrumentation::kName ||
                   source.Name() == HttpClientInstrumentation::kName ||
                   source.Name() == platform::proxy::kProxyActivitySourceName;
          },
      .sample = {},
      .on_started = {},
      .on_stopped = {},
  }};
  platform::telemetry::InMemoryMetricCollector metrics{{
      .meter_names =
          {std::string(platform::telemetry::instrumentation::HttpServerInstrumentation::kName),
           std::string(platform::telemetry::instrumentation::HttpClientInstrumentation::kName)},
      .histogram_bounds = {platform::telemetry::instrumentation::kRequestDurationBuckets.begin(),
                           platform::telemetry::instrumentation::kRequestDurationBuckets.end()},
  }};
  TelemetryListeners() { spans.Start(); }
};

// Takes the entries as the shipper does, woken once 200 (a batch) are there, and lets them go.
boost::asio::awaitable<void> DrainAsync(worker::observability::AccessLogChannel& channel,
                                        platform::async::CancellationToken cancel) {
  try {
    for (;;) {
      co_await channel.WaitToReadAsync(cancel, 200);
      worker::observability::AccessLogEntryPtr entry;
      while (channel.TryRead(entry))
        entry.reset();
    }
  } catch (const platform::OperationCanceledError&) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  worker::frontend::WorkerFrontEndOptions options;
  std::string upstream;
  std::string cert_path;
  std::string key_path;
  std::string host = "bench.test";
  std::string telemetry = "off";
  std::string telemetry_endpoint;  // with "upstream": export there instead of to the upstream
  bool drain_access_log = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--threads") {
      options.io_threads = std::stoul(value);
    } else if (name == "--http-port") {
      options.http_port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--https-port") {
      options.https_port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--upstream") {
      upstream = value;
    } else if (name == "--cert") {
      cert_path = value;
    } else if (name == "--key") {
      key_path = value;
    } else if (name == "--host") {
      host = value;
    } else if (name == "--telemetry") {
      telemetry = value;
    } else if (name == "--telemetry-endpoint") {
      telemetry_endpoint = value;
    } else if (name == "--access-log" && (value == "on" || value == "off")) {
      options.access_log = value == "on";
    } else if (name == "--access-log-reader" && (value == "drain" || value == "none")) {
      drain_access_log = value == "drain";
    } else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  try {
    const bench::StopSignals stop;  // before any thread starts
    std::optional<TelemetryListeners> listeners;
    if (telemetry == "listen") listeners.emplace();

    platform::logging::LoggerFactory logs;
    logs.AddSink(std::make_shared<platform::logging::ConsoleSink>());
    worker::state::RuntimeState state;
    const worker::frontend::WorkerDefaultCertificateProvider default_certificate;
    platform::http::client::HttpClientFactory controller_clients;  // no controller to relay to
    // The access log (unless turned off) as the worker runs it: lines to the console, entries into
    // the channel (which drops its oldest entry when full, as it does while the controller is
    // away).
    const worker::host::ResolvedWorkerOptions worker_options(
        *platform::net::Uri::TryCreateAbsolute("https://127.0.0.1:7001"), {});
    worker::observability::AccessLogChannel access_log;
    worker::host::WorkerDataPlane data_plane(state, default_certificate, controller_clients,
                                             worker_options, access_log, logs, options);
    std::optional<bench::OtlpSink> sink;
    std::optional<worker::host::OtlpTelemetryProviderFactory> providers;
    std::unique_ptr<worker::observability::TelemetryProvider> tracer;
    std::unique_ptr<worker::observability::TelemetryProvider> meter;
    if (telemetry == "on" || telemetry == "upstream") {
      std::string base = telemetry_endpoint.empty() ? upstream : telemetry_endpoint;
      if (telemetry == "on") {
        sink.emplace();
        base = "http://127.0.0.1:" + std::to_string(sink->Port());
      }
      while (!base.empty() && base.back() == '/')
        base.pop_back();
      const worker::observability::ForwardingSettings settings{
          .trace_endpoint = *platform::net::Uri::TryCreateAbsolute(base + "/v1/traces"),
          .metric_endpoint = *platform::net::Uri::TryCreateAbsolute(base + "/v1/metrics"),
          .service_name = "tallwick-worker-bench",
          .service_version = std::nullopt,
          .instance_id = "bench"};
      providers.emplace(controller_clients, logs,
                        worker::observability::RequestPathTelemetrySources());
      tracer = providers->CreateTracerProvider(settings);
      meter = providers->CreateMeterProvider(settings);
    }
    // Exports what is left, then tells how many exports the sink took.
    struct ProvidersDown {
      std::unique_ptr<worker::observability::TelemetryProvider>& tracer;
      std::unique_ptr<worker::observability::TelemetryProvider>& meter;
      const std::optional<bench::OtlpSink>& sink;
      ~ProvidersDown() {
        if (tracer) tracer->Shutdown();
        if (meter) meter->Shutdown();
        if (sink) std::cerr << "otlp sink: " << sink->Requests() << " exports\n";
      }
    };
    const ProvidersDown providers_down{tracer, meter, sink};
    const auto result =
        data_plane.Applier().Apply(std::make_shared<const models::WorkerBootstrapModel>(
            Bootstrap(host, upstream, platform::ReadFileBytes(cert_path),
                      platform::ReadFileBytes(key_path))));
    if (result.HasErrors()) {
      for (const auto& error : result.Errors())
        std::cerr << "bootstrap refused: " << error << "\n";
      return 1;
    }

    boost::asio::io_context control{1};
    // Stopped and joined on every way out, a failed start (a port in use) included.
    const std::jthread control_thread([&] {
      auto guard = boost::asio::make_work_guard(control);
      control.run();
    });
    struct StopOnExit {
      boost::asio::io_context& context;
      ~StopOnExit() { context.stop(); }
    };
    const StopOnExit stopping{control};
    platform::async::CancellationSource stop_draining;
    struct CancelOnExit {
      platform::async::CancellationSource& source;
      ~CancelOnExit() { source.Cancel(); }
    };
    const CancelOnExit stop_drain_on_exit{stop_draining};
    if (drain_access_log) {
      boost::asio::co_spawn(control, DrainAsync(access_log, stop_draining.Token()),
                            boost::asio::detached);
    }
    boost::asio::co_spawn(control, data_plane.Server()->StartAsync({}), boost::asio::use_future)
        .get();
    std::cout << "ready" << std::endl;
    stop.Wait();
    boost::asio::co_spawn(control, data_plane.Server()->StopAsync({}), boost::asio::use_future)
        .wait_for(std::chrono::seconds(10));
    logs.Shutdown();
  } catch (const std::exception& e) {
    std::cerr << "bench_proxy_worker: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
