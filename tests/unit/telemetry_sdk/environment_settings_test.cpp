/*
 * Tests ParseMilliseconds and the way three environment variables tune the export schedules of
 * metrics, spans and logs. Default-constructed MeterProviderOptions and TracerProviderOptions, and
 * LogBatchOptionsFromEnvironment, are expected to read the variables when they are built.
 * ScopedVariable sets or clears one variable for the length of a test and puts back its earlier
 * state, using the POSIX setenv and unsetenv calls.
 */
#include "platform/telemetry/sdk/environment_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/telemetry/sdk/meter_provider.h"
#include "platform/telemetry/sdk/tracer_provider.h"

namespace tallwick::platform::telemetry::sdk {
namespace {

using namespace std::chrono_literals;

TEST(EnvironmentSettings, ReadsWholePositiveMillisecondsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::chrono::milliseconds> expected;
  };
  // Spaces around the digits are accepted. Zero, a sign, a fraction, a unit, letters, an empty
  // string and a value too large to fit all give nullopt.
  const Case cases[] = {
      {"250", 250ms},        {" 1000 ", 1000ms},    {"", std::nullopt},
      {"0", std::nullopt},   {"-5", std::nullopt},  {"1.5", std::nullopt},
      {"10s", std::nullopt}, {"abc", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseMilliseconds(c.text), c.expected) << c.text;
}

// Sets a variable for one test and puts back the state before it.
class ScopedVariable {
 public:
  ScopedVariable(std::string_view name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, since a later setenv may overwrite
    // the storage that getenv points to.
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedVariable() {
    // A variable that did not exist before is removed again rather than set to an empty value.
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the same variable twice, so copying is disabled.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Unset, non-numeric and zero values each fall back to the standard delays: 60000 ms for metrics
// and 5000 ms for spans and logs.
TEST(EnvironmentSettings, StandardDefaultsWhenUnsetOrMalformed) {
  const ScopedVariable metrics(kMetricExportIntervalVariable, nullptr);
  const ScopedVariable spans(kSpanScheduleDelayVariable, "soon");
  const ScopedVariable logs(kLogScheduleDelayVariable, "0");
  EXPECT_EQ(MeterProviderOptions{}.export_interval, 60000ms);
  EXPECT_EQ(TracerProviderOptions{}.batch.scheduled_delay, 5000ms);
  EXPECT_EQ(LogBatchOptionsFromEnvironment().scheduled_delay, 5000ms);
}

TEST(EnvironmentSettings, EachVariableTunesItsOwnSchedule) {
  const ScopedVariable metrics(kMetricExportIntervalVariable, "700");
  const ScopedVariable spans(kSpanScheduleDelayVariable, "300");
  const ScopedVariable logs(kLogScheduleDelayVariable, "400");
  EXPECT_EQ(MeterProviderOptions{}.export_interval, 700ms);
  const TracerProviderOptions tracing;
  EXPECT_EQ(tracing.batch.scheduled_delay, 300ms);
  // Setting the span delay leaves the other batch settings at their standard sizes.
  EXPECT_EQ(tracing.batch.max_queue_size, 2048u);
  EXPECT_EQ(tracing.batch.max_export_batch_size, 512u);
  EXPECT_EQ(LogBatchOptionsFromEnvironment().scheduled_delay, 400ms);
}

}  // namespace
}  // namespace tallwick::platform::telemetry::sdk
