/*
 * Builds the controller URLs for OTLP signals and logs, and the worker's service name.
 */
#include "worker/observability/telemetry_endpoints.h"

#include "platform/core/text.h"

namespace tallwick::worker::observability {
namespace {

// The text with a final "/", parsed again; none when the result is not an absolute URI.
std::optional<platform::net::Uri> WithFinalSlash(std::string_view text) {
  std::string with_slash(text);
  if (!with_slash.ends_with('/')) with_slash += '/';
  return platform::net::Uri::TryCreateAbsolute(with_slash);
}

}  // namespace

platform::net::Uri BuildSignalUri(const platform::net::Uri& base, std::string_view signal) {
  const std::optional<platform::net::Uri> directory = WithFinalSlash(base.ToString());
  // If the text with a slash added is not an absolute URI, the base is used as it is.
  const platform::net::Uri& root = directory ? *directory : base;
  return root.Resolve("worker/otlp/v1/" + std::string(signal));
}

std::string BuildServiceName(const std::optional<std::string>& region) {
  // A missing region and an all-blank one give the same name.
  if (platform::IsBlank(region)) return "tallwick-worker";
  return "tallwick-worker-" + *region;
}

std::optional<platform::net::Uri> LogEndpointFor(std::string_view bundle_url) {
  if (platform::IsBlank(bundle_url)) return std::nullopt;
  const std::optional<platform::net::Uri> directory = WithFinalSlash(bundle_url);
  // A relative or malformed bundle URL gives no endpoint rather than a guessed one.
  if (!directory) return std::nullopt;
  return directory->Resolve("worker/otlp/v1/logs");
}

}  // namespace tallwick::worker::observability
