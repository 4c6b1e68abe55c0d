/*
 * Creates the worker's single activity source and meter, both named after WorkerTelemetry::kName,
 * and the instruments on that meter. Instance builds one WorkerTelemetry on first use from the
 * function-local source and meter. Its constructor registers each counter and histogram with its
 * name, unit and description, and the members keep references to them. Because the source and
 * meter finish construction before the instance does, they are destroyed after it.
 */
#include "worker/host/worker_telemetry.h"

#include <string>

namespace tallwick::worker::host {
namespace {

namespace telemetry = platform::telemetry;

telemetry::ActivitySource& TheSource() {
  // Function-local static: initialized once, even under concurrent first calls.
  static telemetry::ActivitySource source{std::string(WorkerTelemetry::kName), ""};
  return source;
}

telemetry::Meter& TheMeter() {
  static telemetry::Meter meter{std::string(WorkerTelemetry::kName)};
  return meter;
}

}  // namespace

// Each instrument is created from the given meter in the order of the member list, and the members
// keep the references the Create calls return.
WorkerTelemetry::WorkerTelemetry(telemetry::ActivitySource& source, telemetry::Meter& meter)
    : Source(source),
      Meter(meter),
      ReconcileSucceeded(
          meter.CreateCounter<std::int64_t>("tallwick.worker.reconcile_succeeded_total", "",
                                            "Reconciliations whose bootstrap apply succeeded.")),
      ReconcileRejected(
          meter.CreateCounter<std::int64_t>("tallwick.worker.reconcile_rejected_total", "",
                                            "Reconciliations rejected by BootstrapApplier "
                                            "validation (worker retained prior state).")),
      ReconcileDurationMs(
          meter.CreateHistogram<double>("tallwick.worker.reconcile_duration_ms", "ms",
                                        "End-to-end time for one reconcile cycle.")),
      EnrollmentIssued(meter.CreateCounter<std::int64_t>("tallwick.worker.enrollment_issued_total",
                                                         "", "Successful initial enrollments.")),
      EnrollmentRenewed(meter.CreateCounter<std::int64_t>(
          "tallwick.worker.enrollment_renewed_total", "", "Successful certificate renewals.")),
      WafEvaluations(meter.CreateCounter<std::int64_t>(
          "tallwick.worker.waf_evaluations_total", "",
          "Requests that entered the WAF pipeline (site matched, rule list non-empty).")),
      WafDrops(meter.CreateCounter<std::int64_t>("tallwick.worker.waf_drops_total", "",
                                                 "Requests rejected by a WAF Drop rule.")),
      WafLogs(
          meter.CreateCounter<std::int64_t>("tallwick.worker.waf_logs_total", "",
                                            "Requests flagged by a WAF Log rule (not blocked).")),
      RequestsTotal(
          meter.CreateCounter<std::int64_t>("tallwick.worker.requests_total", "",
                                            "HTTP requests that completed the worker pipeline.")),
      RequestDurationMs(meter.CreateHistogram<double>(
          "tallwick.worker.request_duration_ms", "ms",
          "End-to-end request duration as seen by the worker (" + std::string(kHttpServerName) +
              " accept → response complete).")) {}

const WorkerTelemetry& WorkerTelemetry::Instance() {
  // A static local initialized by a lambda, so the whole construction happens once, even when
  // several threads call Instance first.
  static const WorkerTelemetry instance = [] {
    // The source first, then the meter (the constructor then creates the instruments): as two
    // arguments of one call their order would be the compiler's choice.
    telemetry::ActivitySource& source = TheSource();
    telemetry::Meter& meter = TheMeter();
    return WorkerTelemetry(source, meter);
  }();
  return instance;
}

}  // namespace tallwick::worker::host
