/*
 * Records a finished request's response status and error on its span, and measures elapsed time on
 * the steady clock.
 */
#include "platform/telemetry/instrumentation/request_outcome.h"

#include "platform/telemetry/instrumentation/http_semantic_conventions.h"

namespace tallwick::platform::telemetry::instrumentation {

void SetResponseOutcome(Activity& span, int status, std::string_view error_type) {
  // A status of 0 or less means no response arrived, so no status code is tagged.
  if (status > 0) span.SetTag(attributes::kHttpResponseStatusCode, status);
  if (!error_type.empty()) {
    span.SetTag(attributes::kErrorType, error_type);
    span.SetStatus(ActivityStatusCode::kError);
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start) noexcept {
  // Fractional seconds, so 1500 ms gives 1.5.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tallwick::platform::telemetry::instrumentation
