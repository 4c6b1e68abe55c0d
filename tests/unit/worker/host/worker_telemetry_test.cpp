/*
 * Tests the process-wide WorkerTelemetry singleton, which owns an activity source and a meter,
 * both named Tallwick.Worker, plus the ten instruments the worker records to. The first test fixes
 * every instrument's name, unit and description. The second shows that a collector subscribing by
 * meter name receives values recorded through the singleton, keyed by their tags.
 */
#include "worker/host/worker_telemetry.h"

#include <gtest/gtest.h>

#include "platform/telemetry/in_memory_metric_collector.h"

namespace tallwick::worker::host {
namespace {

using platform::telemetry::InMemoryMetricCollector;

TEST(WorkerTelemetry, TheTenInstrumentsWithTheirNamesUnitsAndDescriptions) {
  const WorkerTelemetry& t = WorkerTelemetry::Instance();
  EXPECT_EQ(t.Source.Name(), "Tallwick.Worker");
  EXPECT_EQ(t.Meter.Name(), "Tallwick.Worker");
  struct Row {
    const platform::telemetry::Instrument& instrument;
    const char* name;
    const char* unit;
    const char* description;
  };
  // Count instruments end in _total and carry an empty unit, while the two duration instruments
  // use ms.
  const Row rows[] = {
      {t.ReconcileSucceeded, "tallwick.worker.reconcile_succeeded_total", "",
       "Reconciliations whose bootstrap apply succeeded."},
      {t.ReconcileRejected, "tallwick.worker.reconcile_rejected_total", "",
       "Reconciliations rejected by BootstrapApplier validation (worker retained prior state)."},
      {t.ReconcileDurationMs, "tallwick.worker.reconcile_duration_ms", "ms",
       "End-to-end time for one reconcile cycle."},
      {t.EnrollmentIssued, "tallwick.worker.enrollment_issued_total", "",
       "Successful initial enrollments."},
      {t.EnrollmentRenewed, "tallwick.worker.enrollment_renewed_total", "",
       "Successful certificate renewals."},
      {t.WafEvaluations, "tallwick.worker.waf_evaluations_total", "",
       "Requests that entered the WAF pipeline (site matched, rule list non-empty)."},
      {t.WafDrops, "tallwick.worker.waf_drops_total", "", "Requests rejected by a WAF Drop rule."},
      {t.WafLogs, "tallwick.worker.waf_logs_total", "",
       "Requests flagged by a WAF Log rule (not blocked)."},
      {t.RequestsTotal, "tallwick.worker.requests_total", "",
       "HTTP requests that completed the worker pipeline."},
      {t.RequestDurationMs, "tallwick.worker.request_duration_ms", "ms",
       "End-to-end request duration as seen by the worker (Tallwick.Http accept → response "
       "complete)."},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.instrument.Name(), r.name);
    EXPECT_EQ(r.instrument.Unit(), r.unit) << r.name;
    EXPECT_EQ(r.instrument.Description(), r.description) << r.name;
  }
}

TEST(WorkerTelemetry, ListenersSubscribeByTheMeterName) {
  InMemoryMetricCollector collector({.meter_names = {"Tallwick.Worker"}});
  const WorkerTelemetry& t = WorkerTelemetry::Instance();
  t.RequestsTotal.Add(1, {{"site_id", std::string_view("abc")}});
  t.RequestDurationMs.Record(2.5, {{"site_id", std::string_view("abc")}});
  // Find matches on instrument name and the exact tag set; the counter added with site_id abc
  // reads back as an int64 of 1.
  const auto requests =
      collector.Find("tallwick.worker.requests_total", {{"site_id", std::string_view("abc")}});
  ASSERT_TRUE(requests.has_value());
  EXPECT_EQ(std::get<std::int64_t>(requests->value), 1);
  // An instrument nothing was recorded to is absent from the collector rather than reported as
  // zero.
  EXPECT_FALSE(collector.Find("tallwick.worker.waf_drops_total", {}).has_value());
}

}  // namespace
}  // namespace tallwick::worker::host
