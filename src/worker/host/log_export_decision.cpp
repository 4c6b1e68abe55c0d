/*
 * Reads the join-bundle path from configuration, loads the file, decodes its trimmed text and
 * turns the bundle's controller URL into the log endpoint. Every failure along the way returns
 * nullopt instead of an error.
 */
#include "worker/host/log_export_decision.h"

#include <exception>
#include <filesystem>
#include <string>

#include "models/join_bundle.h"
#include "platform/core/file_io.h"
#include "platform/core/text.h"
#include "worker/observability/telemetry_endpoints.h"

namespace tallwick::worker::host {

std::optional<platform::net::Uri> DecideLogExportEndpoint(
    const platform::config::Configuration& config) {
  const std::optional<std::string> path = config.GetValue("Worker:JoinBundlePath");
  // A missing or blank setting means no log export.
  if (platform::IsBlank(path)) return std::nullopt;
  std::string text;
  try {
    std::error_code error;
    // The error_code overload reports a missing path or a directory as false, without throwing.
    if (!std::filesystem::is_regular_file(*path, error)) return std::nullopt;
    text = platform::ReadTextFile(*path);
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable: no log export, and provisioning reports what it finds
  }
  const models::JoinBundleDecodeResult decoded =
      models::WorkerJoinBundle::TryDecode(platform::TrimWhiteSpace(text));
  // A bundle that fails to decode, or decodes with no URL, also means no export.
  if (!decoded.Bundle() || !decoded.Bundle()->Url) return std::nullopt;
  return observability::LogEndpointFor(*decoded.Bundle()->Url);
}

}  // namespace tallwick::worker::host
