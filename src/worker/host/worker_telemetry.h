#pragma once

// The worker's own trace source and metric instruments, defined once so that every recorder
// shares one name, unit and description, and the telemetry pipeline subscribes by one name.
// Created on first use, in this order, and never destroyed.

#include <cstdint>
#include <string_view>

#include "platform/telemetry/activity_source.h"
#include "platform/telemetry/instrument.h"
#include "platform/telemetry/meter.h"

namespace tallwick::worker::host {

class WorkerTelemetry {
 public:
  static constexpr std::string_view kName = "Tallwick.Worker";
  // The HTTP server that accepts the worker's connections, as named in the request duration's
  // description.
  static constexpr std::string_view kHttpServerName = "Tallwick.Http";

  static const WorkerTelemetry& Instance();

  platform::telemetry::ActivitySource& Source;
  platform::telemetry::Meter& Meter;
  platform::telemetry::Counter<std::int64_t>& ReconcileSucceeded;
  platform::telemetry::Counter<std::int64_t>& ReconcileRejected;
  platform::telemetry::Histogram<double>& ReconcileDurationMs;
  platform::telemetry::Counter<std::int64_t>& EnrollmentIssued;
  platform::telemetry::Counter<std::int64_t>& EnrollmentRenewed;
  platform::telemetry::Counter<std::int64_t>& WafEvaluations;
  platform::telemetry::Counter<std::int64_t>& WafDrops;
  platform::telemetry::Counter<std::int64_t>& WafLogs;
  platform::telemetry::Counter<std::int64_t>& RequestsTotal;
  platform::telemetry::Histogram<double>& RequestDurationMs;

 private:
  WorkerTelemetry(platform::telemetry::ActivitySource& source, platform::telemetry::Meter& meter);
};

}  // namespace tallwick::worker::host
