/*
 * Adds a per-site server-certificate check to the standard upstream handler. ConfigureHandler
 * reads the cluster's SiteId metadata and logs when roots are pinned at configuration time. It
 * then installs a callback that looks up the site's roots in the store at every handshake. With no
 * roots the callback keeps the TLS layer's own verdict; with roots it uses the pinned chain check
 * plus the host-name match.
 */
#include "worker/upstream/pinned_upstream_http_client_factory.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/guid.h"
#include "worker/upstream/pinned_upstream_ca_validator.h"

namespace tallwick::worker::upstream {
namespace {

using platform::http::client::ServerCertificateInfo;

// A GUID written as exactly 32 hexadecimal digits (the engine's form of ids), either case.
std::optional<platform::Guid> ParseGuidN(std::string_view text) {
  // Any other length is rejected before parsing, including the 36-character hyphenated form.
  if (text.size() != 32) return std::nullopt;
  std::string hyphenated;
  hyphenated.reserve(platform::Guid::kTextLength);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens go before digits 8, 12, 16 and 20, so 32 digits become the 8-4-4-4-12 form that
    // TryParse reads.
    if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
    hyphenated += text[i];
  }
  return platform::Guid::TryParse(hyphenated);
}

// The TLS layer's verdict as policy error flags, in flag order; "None" when it has no objection.
std::string PolicyErrors(const ServerCertificateInfo& info) {
  std::string text;
  // Both flags false gives "RemoteCertificateNameMismatch, RemoteCertificateChainErrors"; both
  // true gives "None".
  if (!info.host_name_matches) text = "RemoteCertificateNameMismatch";
  if (!info.chain_trusted) {
    if (!text.empty()) text += ", ";
    text += "RemoteCertificateChainErrors";
  }
  return text.empty() ? std::string("None") : text;
}

}  // namespace

PinnedUpstreamHttpClientFactory::PinnedUpstreamHttpClientFactory(const UpstreamCaStore& store,
                                                                 platform::logging::Logger logger)
    : store_(store), logger_(std::move(logger)) {}

void PinnedUpstreamHttpClientFactory::ConfigureHandler(
    const platform::proxy::ForwarderHttpClientContext& context,
    platform::http::client::HttpClientHandlerSettings& handler) {
  // Runs first so the standard settings stay in place on every early return below.
  ForwarderHttpClientFactory::ConfigureHandler(context, handler);
  if (context.new_client_settings &&
      context.new_client_settings->dangerous_accept_any_server_certificate) {
    return;
  }
  const auto site_entry = context.new_metadata.find("SiteId");
  if (site_entry == context.new_metadata.end()) return;
  const std::optional<platform::Guid> parsed = ParseGuidN(site_entry->second);
  if (!parsed) return;
  const platform::Guid site_id = *parsed;

  {
    // Current caches nothing on this thread. The line is logged only if the site already has roots
    // when the handler is configured.
    const auto roots = store_.Current();
    const auto pinned = roots->find(site_id);
    if (pinned != roots->end()) {
      logger_.LogInformation(
          "Pinning {RootCount} upstream CA(s) for cluster {ClusterId} (site {SiteId}).",
          pinned->second.size(), context.cluster_id, site_id);
    }
  }

  // The roots are read at every handshake, so a change of the site's authorities reaches this
  // handler without rebuilding it.
  handler.server_certificate_check = [store = &store_, logger = logger_,
                                      cluster_id = context.cluster_id,
                                      site_id](const ServerCertificateInfo& info) {
    const auto roots = store->Read();
    const auto pinned = roots->find(site_id);
    // With no pinned roots, both of the TLS layer's verdicts must hold.
    if (pinned == roots->end()) return info.chain_trusted && info.host_name_matches;
    if (!PinnedUpstreamCaValidator::Validate(info.leaf, pinned->second)) {
      logger.LogWarning(
          "Upstream TLS cert for cluster {ClusterId} (site {SiteId}) did not chain to any of "
          "{RootCount} pinned CA(s). Subject={Subject}, SslPolicyErrors={Errors}.",
          cluster_id, site_id, pinned->second.size(), info.leaf.Subject(), PolicyErrors(info));
      return false;
    }
    // The TLS layer's chain verdict is ignored here, but the host name must still match.
    return info.host_name_matches;
  };
}

}  // namespace tallwick::worker::upstream
