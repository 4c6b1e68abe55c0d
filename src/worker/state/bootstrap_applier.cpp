#include "worker/state/bootstrap_applier.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "models/cert_helpers.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/crypto/certificate.h"
#include "platform/crypto/parse_context.h"
#include "platform/crypto/private_key.h"
#include "platform/http/transport/tls_options.h"
#include "platform/proxy/proxy_config_validator.h"
#include "worker/frontend/compiled_waf_rule.h"
#include "worker/frontend/waf_rule_compiler.h"
#include "worker/host/worker_telemetry.h"
#include "worker/state/worker_host_matcher.h"

namespace tallwick::worker::state {
namespace {

using host::WorkerTelemetry;
using platform::crypto::Certificate;
using platform::crypto::CertificateCollection;
using platform::crypto::PrivateKey;

// The entries of a list, leaving out absent ones; an absent list has none.
template <class T>
std::vector<const T*> Present(const models::List<T>& list) {
  std::vector<const T*> items;
  if (list) {
    items.reserve(list->size());
    for (const auto& item : *list) {
      if (item) items.push_back(&*item);
    }
  }
  return items;
}

// The texts a bundle's context is built from; equal texts give an equal context.
struct BundleTexts {
  std::string_view leaf;
  std::string_view chain;
  std::string_view key;
  friend bool operator==(const BundleTexts&, const BundleTexts&) = default;
};
struct BundleTextsHash {
  std::size_t operator()(const BundleTexts& texts) const noexcept {
    // The leaf alone tells bundles apart; the other two are compared on a hit.
    return std::hash<std::string_view>{}(texts.leaf);
  }
};
using ReusableContexts = std::unordered_map<BundleTexts, CertificateContextPtr, BundleTextsHash>;

BundleTexts TextsOf(const models::CertificateBundleModel& bundle) {
  const auto view = [](const models::Text& text) {
    return text ? std::string_view(*text) : std::string_view();
  };
  return {view(bundle.LeafCertificatePem), view(bundle.ChainPem), view(bundle.PrivateKeyPem)};
}

// The contexts of a published snapshot by the texts of their bundles. The snapshot's bootstrap was
// applied without errors, so each of its bundles bound every valid host name to its own context,
// and no name to any other: the first valid name finds the bundle's context. The texts are views
// into the snapshot's bootstrap, which the caller holds.
ReusableContexts ReusableContextsOf(const Snapshot& snapshot) {
  ReusableContexts contexts;
  if (!snapshot.Bootstrap) return contexts;
  for (const models::CertificateBundleModel* bundle : Present(snapshot.Bootstrap->Certificates)) {
    if (!bundle->HostNames) continue;
    for (const std::optional<std::string>& entry : *bundle->HostNames) {
      if (!entry) continue;
      const std::optional<std::string> n =
          WorkerHostMatcher::NormalizeHost(std::string_view(*entry));
      if (!n) continue;
      if (const CertificateContextPtr* context = snapshot.Certificates.Find(*n)) {
        contexts.emplace(TextsOf(*bundle), *context);
      }
      break;
    }
  }
  return contexts;
}

// The compiled rules of a published snapshot by rule id, each with the model it was compiled
// from. An id that names rules of different content in the snapshot's bootstrap is left without a
// model, so it is compiled anew.
struct ReusableRule {
  const models::WafRuleModel* model = nullptr;
  std::shared_ptr<const frontend::CompiledWafRule> compiled;
};
using ReusableRules = std::unordered_map<platform::Guid, ReusableRule>;

ReusableRules ReusableRulesOf(const Snapshot& snapshot) {
  ReusableRules rules;
  if (!snapshot.Bootstrap) return rules;
  for (const models::SiteModel* site : Present(snapshot.Bootstrap->Sites)) {
    for (const models::WafRuleModel* rule : Present(site->WafRules)) {
      if (!rule->IsEnabled) continue;
      auto [entry, inserted] = rules.try_emplace(rule->RuleId, ReusableRule{rule, nullptr});
      if (!inserted && entry->second.model != nullptr && !(*entry->second.model == *rule)) {
        entry->second.model = nullptr;
      }
    }
  }
  for (const auto& [host, site] : snapshot.SitesByHost) {
    for (const auto& compiled : site->WafRules) {
      if (auto entry = rules.find(compiled->RuleId); entry != rules.end()) {
        entry->second.compiled = compiled;
      }
    }
  }
  return rules;
}

// A bundle's server context, or the failure of the step that stopped it (the error text after
// "Certificate <id>").
struct BundleOutcome {
  CertificateContextPtr context;
  std::string error;
};

// Chain text to its certificates, or to the failure text of its import.
using ChainImports =
    std::unordered_map<std::string_view, std::variant<CertificateCollection, std::string>>;

std::variant<CertificateCollection, std::string> ImportChain(std::string_view pem) {
  try {
    return models::CertHelpers::ImportPemChain(pem);
  } catch (const platform::Error& e) {
    return std::string(e.what());
  }
}

// Loads the leaf with its key, takes the chain and builds the server context, offline.
BundleOutcome BuildContext(const models::CertificateBundleModel& bundle,
                           const ChainImports& chains) {
  std::optional<Certificate> leaf;
  try {
    leaf = Certificate::FromPem(bundle.LeafCertificatePem.value_or(std::string()))
               .WithPrivateKey(PrivateKey::FromPem(bundle.PrivateKeyPem.value_or(std::string())));
  } catch (const platform::Error& e) {
    return {nullptr, std::string(" could not be parsed: ") + e.what()};
  }
  static const CertificateCollection kNoChain;
  const CertificateCollection* chain = &kNoChain;
  if (bundle.ChainPem && !platform::TrimWhiteSpace(*bundle.ChainPem).empty()) {
    const auto& imported = chains.at(*bundle.ChainPem);
    if (const auto* failure = std::get_if<std::string>(&imported)) {
      return {nullptr, " chain could not be parsed: " + *failure};
    }
    chain = &std::get<CertificateCollection>(imported);
  }
  try {
    return {platform::http::ServerCertificateContext::Create(*leaf, *chain), {}};
  } catch (const platform::Error& e) {
    return {nullptr, std::string(" chain context could not be built: ") + e.what()};
  }
}

// Builds the contexts of the bundles at `indexes`. Each costs about a quarter of a millisecond of
// OpenSSL work, so many of them (a first apply) are spread over up to one thread per core, each
// parsing certificates in a library context of its own (OpenSSL 3.0's shared stores would make
// them wait on each other). An exception other than a bundle's own failure is rethrown here.
void BuildContexts(const std::vector<const models::CertificateBundleModel*>& bundles,
                   const std::vector<std::size_t>& indexes, const ChainImports& chains,
                   std::vector<BundleOutcome>& outcomes) {
  constexpr std::size_t kBundlesPerThread = 256;
  constexpr std::size_t kMaxThreads = 8;
  const std::size_t threads =
      std::min({kMaxThreads, std::max<std::size_t>(1, std::thread::hardware_concurrency()),
                indexes.size() / kBundlesPerThread});
  if (threads <= 1) {
    const platform::crypto::ParallelParseScope own_context;
    for (const std::size_t i : indexes)
      outcomes[i] = BuildContext(*bundles[i], chains);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto work = [&] {
    const platform::crypto::ParallelParseScope own_context;
    try {
      for (std::size_t k = next++; k < indexes.size(); k = next++) {
        outcomes[indexes[k]] = BuildContext(*bundles[indexes[k]], chains);
      }
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = indexes.size();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t)
      helpers.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

const std::shared_ptr<const std::vector<std::string>>& NoErrors() {
  static const auto none = std::make_shared<const std::vector<std::string>>();
  return none;
}

}  // namespace

BootstrapApplyResult::BootstrapApplyResult(bool applied,
                                           std::shared_ptr<const std::vector<std::string>> errors)
    : applied_(applied), errors_(errors ? std::move(errors) : NoErrors()) {}

const BootstrapApplyResult& BootstrapApplyResult::Success() {
  static const BootstrapApplyResult success(true, NoErrors());
  return success;
}

BootstrapApplier::BootstrapApplier(RuntimeState& state,
                                   upstream::InMemoryProxyConfigProvider& proxy_config,
                                   upstream::UpstreamCaStore& upstream_cas,
                                   platform::logging::Logger logger)
    : state_(state),
      proxy_config_(proxy_config),
      upstream_cas_(upstream_cas),
      logger_(std::move(logger)) {}

BootstrapApplyResult BootstrapApplier::Apply(
    std::shared_ptr<const models::WorkerBootstrapModel> bootstrap) {
  if (!bootstrap) throw platform::ArgumentError("bootstrap");
  const auto started = std::chrono::steady_clock::now();
  const platform::telemetry::ActivityHandle activity = StartApplyActivity(*bootstrap);

  auto errors = std::make_shared<std::vector<std::string>>();
  ValidateStructure(*bootstrap, *errors);
  const std::shared_ptr<const Snapshot> current = state_.Current();
  // The sites compile on a thread of their own while the certificates are parsed: the two make
  // up most of a first apply and share nothing. Their errors keep this order.
  ParsedCertificates certificates;
  HostMap<SiteHostInfoPtr> sites;
  std::vector<std::string> site_errors;
  std::exception_ptr site_failure;
  {
    const std::jthread compiling([&] {
      try {
        sites = CompileSites(*bootstrap, site_errors, current.get());
      } catch (...) {
        site_failure = std::current_exception();
      }
    });
    certificates = ParseCertificateBundles(*bootstrap, *errors, current.get());
  }
  if (site_failure) std::rethrow_exception(site_failure);
  errors->insert(errors->end(), std::make_move_iterator(site_errors.begin()),
                 std::make_move_iterator(site_errors.end()));

  // A bootstrap that passed the checks above is also checked as the proxy engine checks its
  // configuration: one that the engine would refuse is rejected here, so the snapshot and the
  // engine's routes never part ways.
  std::shared_ptr<upstream::InMemoryProxyConfigProvider::InMemoryProxyConfig> proxy_config;
  if (errors->empty()) {
    proxy_config = upstream::InMemoryProxyConfigProvider::Build(*bootstrap);
    for (std::string& problem : platform::proxy::ProxyConfigValidator::Validate(*proxy_config))
      errors->push_back("The proxy configuration would be refused: " + std::move(problem));
  }

  const host::WorkerTelemetry& telemetry = host::WorkerTelemetry::Instance();
  if (!errors->empty()) {
    // The contexts parsed for this attempt go now; the applied ones stay in use.
    certificates = {};
    std::shared_ptr<const std::vector<std::string>> rejection = std::move(errors);
    state_.RecordRejection(std::move(bootstrap), rejection);
    telemetry.ReconcileRejected.Add(1);
    telemetry.ReconcileDurationMs.Record(MillisecondsSince(started));
    return BootstrapApplyResult(false, std::move(rejection));
  }

  // Fixed order: the snapshot (its BootstrapApplied handlers run inside Swap), then the proxy
  // configuration, then the upstream authorities. Each is one atomic publication, so for a moment
  // a request may see the new snapshot with the previous proxy configuration or authorities.
  state_.Swap(bootstrap, std::move(certificates.by_host), std::move(certificates.owned),
              std::move(sites));
  proxy_config_.Publish(std::move(proxy_config));
  upstream_cas_.Apply(bootstrap->Sites, logger_);
  telemetry.ReconcileSucceeded.Add(1);
  telemetry.ReconcileDurationMs.Record(MillisecondsSince(started));
  return BootstrapApplyResult::Success();
}

platform::telemetry::ActivityHandle BootstrapApplier::StartApplyActivity(
    const models::WorkerBootstrapModel& bootstrap) {
  platform::telemetry::ActivityHandle activity =
      host::WorkerTelemetry::Instance().Source.StartActivity(
          "worker.bootstrap.apply", platform::telemetry::ActivityKind::kInternal);
  if (activity) {
    const auto site_count =
        static_cast<std::int32_t>(bootstrap.Sites ? bootstrap.Sites->size() : 0);
    activity->SetTag("bootstrap.config_generation", bootstrap.ConfigGeneration);
    activity->SetTag("bootstrap.certificate_generation", bootstrap.CertificateGeneration);
    activity->SetTag("bootstrap.site_count", site_count);
  }
  return activity;
}

void BootstrapApplier::ValidateStructure(const models::WorkerBootstrapModel& bootstrap,
                                         std::vector<std::string>& errors) {
  for (const models::SiteModel* site : Present(bootstrap.Sites)) {
    // The first cluster with each id.
    std::unordered_map<platform::Guid, const models::ClusterModel*> clusters;
    for (const models::ClusterModel* cluster : Present(site->Clusters))
      clusters.emplace(cluster->ClusterId, cluster);
    for (const models::RouteModel* route : Present(site->Routes)) {
      if (!route->IsEnabled) continue;
      const auto found = clusters.find(route->ClusterId);
      if (found == clusters.end()) {
        errors.push_back("Site " + site->SiteId.ToString() + " route " + route->RouteId.ToString() +
                         " references unknown cluster " + route->ClusterId.ToString() + ".");
        continue;
      }
      const auto destinations = Present(found->second->Destinations);
      const bool any_enabled =
          std::any_of(destinations.begin(), destinations.end(),
                      [](const models::DestinationModel* d) { return d->IsEnabled; });
      if (!any_enabled) {
        errors.push_back("Site " + site->SiteId.ToString() + " cluster " +
                         route->ClusterId.ToString() +
                         " has no enabled destinations but is required by enabled route " +
                         route->RouteId.ToString() + ".");
      }
    }
  }
}

BootstrapApplier::ParsedCertificates BootstrapApplier::ParseCertificateBundles(
    const models::WorkerBootstrapModel& bootstrap, std::vector<std::string>& errors,
    const Snapshot* current) {
  const std::vector<const models::CertificateBundleModel*> bundles =
      Present(bootstrap.Certificates);
  const ReusableContexts reusable = current ? ReusableContextsOf(*current) : ReusableContexts();

  // Each bundle's context or the error of the step that failed; unchanged bundles first, the
  // distinct chain texts of the others next, then the rest.
  std::vector<BundleOutcome> outcomes(bundles.size());
  std::vector<std::size_t> to_build;
  ChainImports chains;
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    if (const auto found = reusable.find(TextsOf(*bundles[i])); found != reusable.end()) {
      outcomes[i].context = found->second;
      continue;
    }
    to_build.push_back(i);
    if (const auto& chain = bundles[i]->ChainPem;
        chain && !platform::TrimWhiteSpace(*chain).empty() && !chains.contains(*chain)) {
      chains.emplace(*chain, ImportChain(*chain));
    }
  }
  BuildContexts(bundles, to_build, chains, outcomes);

  HostMapEntries<CertificateContextPtr> by_host;
  std::vector<CertificateContextPtr> owned;
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    const models::CertificateBundleModel& bundle = *bundles[i];
    const std::string id = bundle.CertificateId.ToString();
    if (!outcomes[i].context) {
      errors.push_back("Certificate " + id + outcomes[i].error);
      continue;
    }
    const CertificateContextPtr& context = outcomes[i].context;
    owned.push_back(context);

    if (!bundle.HostNames || bundle.HostNames->empty()) {
      errors.push_back("Certificate " + id + " bundle has no host names.");
      continue;
    }
    // An absent entry counts as an empty name.
    for (const std::optional<std::string>& entry : *bundle.HostNames) {
      std::optional<std::string> n = WorkerHostMatcher::NormalizeHost(
          entry ? std::optional<std::string_view>(*entry) : std::nullopt);
      if (!n) {
        errors.push_back("Certificate " + id + " bundle has an empty host name.");
        continue;
      }
      if (by_host.contains(*n)) {
        errors.push_back("Host name '" + *n + "' is bound to more than one certificate bundle.");
        continue;
      }
      by_host.emplace(std::move(*n), context);
    }
  }
  return ParsedCertificates{HostMap<CertificateContextPtr>(std::move(by_host)), std::move(owned)};
}

HostMap<SiteHostInfoPtr> BootstrapApplier::CompileSites(
    const models::WorkerBootstrapModel& bootstrap, std::vector<std::string>& errors,
    const Snapshot* current) {
  const ReusableRules reusable = current ? ReusableRulesOf(*current) : ReusableRules();
  HostMapEntries<SiteHostInfoPtr> by_host;
  for (const models::SiteModel* site : Present(bootstrap.Sites)) {
    std::vector<const models::WafRuleModel*> enabled;
    for (const models::WafRuleModel* rule : Present(site->WafRules)) {
      if (rule->IsEnabled) enabled.push_back(rule);
    }
    std::stable_sort(enabled.begin(), enabled.end(),
                     [](const models::WafRuleModel* a, const models::WafRuleModel* b) {
                       return a->Order < b->Order;
                     });
    std::vector<std::shared_ptr<const frontend::CompiledWafRule>> rules;
    rules.reserve(enabled.size());
    for (const models::WafRuleModel* rule : enabled) {
      if (const auto found = reusable.find(rule->RuleId);
          found != reusable.end() && found->second.model != nullptr &&
          *found->second.model == *rule && found->second.compiled != nullptr) {
        rules.push_back(found->second.compiled);
        continue;
      }
      frontend::WafRuleCompileResult compiled = frontend::WafRuleCompiler::TryCompile(*rule);
      if (compiled.rule) {
        rules.push_back(std::move(compiled.rule));
      } else {
        for (std::string& error : compiled.errors)
          errors.push_back(std::move(error));
      }
    }
    const auto info = std::make_shared<const SiteHostInfo>(
        site->DisplayName.value_or(std::string()), std::move(rules), site->Features, site->SiteId);
    // A host name that an earlier site listed goes to this one.
    for (const std::string* entry : Present(site->HostNames)) {
      if (std::optional<std::string> n =
              WorkerHostMatcher::NormalizeHost(std::string_view(*entry))) {
        by_host.insert_or_assign(std::move(*n), info);
      }
    }
  }
  return HostMap<SiteHostInfoPtr>(std::move(by_host));
}

}  // namespace tallwick::worker::state
