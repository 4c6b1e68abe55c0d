#pragma once

// Whether the worker's log records are also exported over OTLP, decided once at start from the
// join-bundle file alone (Worker:JoinBundlePath): the bundle's controller URL gives the log
// endpoint. No file, an unreadable or undecodable one, or an unusable URL means no log export;
// nothing is logged about it and start-up goes on.

#include <optional>

#include "platform/config/configuration.h"
#include "platform/net/uri.h"

namespace tallwick::worker::host {

std::optional<platform::net::Uri> DecideLogExportEndpoint(
    const platform::config::Configuration& config);

}  // namespace tallwick::worker::host
