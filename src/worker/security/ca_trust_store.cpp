/*
 * Fetches the controller's CA chain once and pins the thumbprint of its last certificate. It
 * either checks that thumbprint against the configured one or, when none is configured, trusts the
 * first one it sees. The chain and the pin are published through atomics, so handshake threads
 * read them without a lock. EffectiveThumbprint always prefers a non-blank configured value over
 * the pin taken at runtime.
 */
#include "worker/security/ca_trust_store.h"

#include "models/cert_helpers.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/http/client/http_client.h"
#include "worker/host/worker_bootstrap_resolver.h"
#include "worker/host/worker_options.h"

namespace tallwick::worker::security {

namespace client = platform::http::client;
using platform::crypto::CertificateCollection;

// Both sides are upper-cased and nothing else is normalised, so "ab12" equals "AB12" while "AB:12"
// and "AB12" differ.
bool ThumbprintsEqual(std::string_view a, std::string_view b) {
  return platform::ToUpperInvariant(a) == platform::ToUpperInvariant(b);
}

CaTrustStore::CaTrustStore(const host::ResolvedWorkerOptions& options,
                           platform::logging::Logger logger)
    : options_(options),
      logger_(std::move(logger)),
      chain_(std::make_shared<const CertificateCollection>()) {}

// Copies the string out of the shared pointer, so the caller's value stays valid after a later
// store.
std::optional<std::string> CaTrustStore::PinnedThumbprint() const {
  const std::shared_ptr<const std::string> pinned = pinned_thumbprint_.load();
  if (!pinned) return std::nullopt;
  return *pinned;
}

std::optional<std::string> CaTrustStore::EffectiveThumbprint() const {
  if (!platform::IsBlank(options_.ControllerCaThumbprint)) return options_.ControllerCaThumbprint;
  return PinnedThumbprint();
}

boost::asio::awaitable<void> CaTrustStore::HydrateAsync(
    client::HttpClient& client, platform::async::CancellationToken cancellation) {
  client::HttpClientRequest request;
  request.method = "GET";
  request.uri = "/worker/ca-chain";
  // Under trust on first use nothing checked this connection's certificate; it is not pooled, so
  // the join goes over a connection checked against the pin taken here.
  request.headers = {{"Connection", "close"}};
  // Transport and status errors throw here, before anything is stored.
  client::HttpClientResponse response = co_await client.SendAsync(std::move(request), cancellation);
  client::EnsureSuccessStatusCode(response.StatusCode(), response.Reason());
  const std::string text = co_await response.ReadBodyToEndAsync();

  CertificateCollection chain = models::CertHelpers::ImportPemChain(text);
  // The empty chain must be refused here, because back() below needs at least one element.
  if (chain.empty())
    throw platform::InvalidOperationError("Controller returned an empty CA chain.");
  // The controller lists its root last; the pin is later compared with the root of built chains.
  const std::string thumbprint = chain.back().Thumbprint();
  const std::optional<std::string>& configured = options_.ControllerCaThumbprint;
  // With a configured thumbprint no warning is logged; only the comparison below decides.
  if (platform::IsBlank(configured)) {
    logger_.LogWarning(
        "Trust-on-first-use: pinning controller CA chain to thumbprint {Thumbprint}. Set "
        "Worker:ControllerCaThumbprint to lock this down.",
        thumbprint);
  } else if (!ThumbprintsEqual(*configured, thumbprint)) {
    throw platform::InvalidOperationError("Controller CA chain thumbprint " + thumbprint +
                                          " does not match configured ControllerCaThumbprint " +
                                          *configured + ".");
  }
  // Both stores follow every check, so any throw above leaves the store unhydrated. The chain is
  // stored before the pin, so with the default sequentially consistent ordering a reader that sees
  // the pin also sees the chain.
  chain_.store(std::make_shared<const CertificateCollection>(std::move(chain)));
  pinned_thumbprint_.store(std::make_shared<const std::string>(thumbprint));
}

}  // namespace tallwick::worker::security
