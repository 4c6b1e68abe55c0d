#pragma once

// Where the worker's telemetry goes and what it calls itself: the OTLP signal URLs under the
// controller's base URL, the service name of the forwarded resource, and the log endpoint taken
// from a join-bundle file.

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/uri.h"

namespace tallwick::worker::observability {

// "<base>/worker/otlp/v1/<signal>", keeping the base URL's whole path ("/api" gives
// "/api/worker/otlp/v1/traces"; a base ending in "/" gains no second "/").
platform::net::Uri BuildSignalUri(const platform::net::Uri& base, std::string_view signal);

// "tallwick-worker-<region>", or "tallwick-worker" for a missing or blank region (the region is
// used unchanged: not trimmed, case kept).
std::string BuildServiceName(const std::optional<std::string>& region);

// The OTLP log endpoint of a join bundle's controller URL ("<url>/worker/otlp/v1/logs", the
// URL's whole path kept), or none when the URL is blank or not absolute.
std::optional<platform::net::Uri> LogEndpointFor(std::string_view bundle_url);

}  // namespace tallwick::worker::observability
