/*
 * Runs the worker's data plane in process for tests. The constructor writes the harness CA to a
 * file for curl, builds the data plane with OS-chosen ports and starts its listeners through a
 * ServerFixture. Bootstrap turns SiteSpecs into a bootstrap model: one site, one cluster and one
 * route per spec, plus a bundle issued by the harness CA when the spec asks for it. Apply passes
 * the model to the data plane's applier and throws with the errors joined. Curl points
 * /usr/bin/curl at the harness port for the scheme, resolving the test host to loopback.
 */
#include "proxy_harness.h"

#include "platform/crypto/private_key.h"
#include "worker/frontend/worker_default_certificate_provider.h"

namespace tallwick::testing {
namespace {

namespace http = platform::http;

const worker::frontend::WorkerDefaultCertificateProvider& DefaultCertificate() {
  // A function-local static, built on first use and shared by every harness in the process.
  static const worker::frontend::WorkerDefaultCertificateProvider provider;
  return provider;
}

worker::host::ResolvedWorkerOptions TestOptions() {
  worker::host::WorkerOptions options;
  options.RegionCode = "test-region";
  options.Pool = "test-pool";
  return worker::host::ResolvedWorkerOptions(
      *platform::net::Uri::TryCreateAbsolute("https://127.0.0.1:7001"), options);
}

}  // namespace

// Members are built in declaration order, so the state, logs, access log, options and client
// factory all exist before the data plane takes them.
ProxyHarness::ProxyHarness(std::size_t io_threads) : options_(TestOptions()) {
  ca_file_ = dir_.Write("ca.pem", ca_.AuthorityPem()).string();
  worker::frontend::WorkerFrontEndOptions options;
  // Port 0 lets the system choose free ports; HttpsPort and HttpPort read back the bound ones.
  options.https_port = 0;
  options.http_port = 0;
  options.io_threads = io_threads;
  data_plane_ = std::make_unique<worker::host::WorkerDataPlane>(
      state_, DefaultCertificate(), controller_clients_, options_, access_log_, logs_, options);
  // `server_` is declared last, so it is destroyed first and the listeners stop before the data
  // plane goes.
  server_.emplace(*data_plane_->Server(), 2);  // HTTPS and HTTP
}

ProxyHarness::~ProxyHarness() = default;

models::WorkerBootstrapModel ProxyHarness::Bootstrap(const std::vector<SiteSpec>& specs) const {
  models::WorkerBootstrapModel bootstrap;
  bootstrap.ConfigGeneration = 1;
  // The lists are present even for an empty spec vector; they are then empty, not absent.
  bootstrap.Sites.emplace();
  bootstrap.Certificates.emplace();
  for (const SiteSpec& spec : specs) {
    models::SiteModel site;
    site.SiteId = platform::Guid::NewGuid();
    // `hosts` must not be empty, since front() on an empty vector is undefined.
    site.DisplayName = spec.hosts.front();
    site.HostNames.emplace();
    for (const auto& host : spec.hosts)
      site.HostNames->push_back(host);
    site.Features = spec.features;
    site.ActivityTimeoutSeconds = spec.activity_timeout_seconds;
    models::ClusterModel cluster;
    cluster.ClusterId = platform::Guid::NewGuid();
    cluster.SiteId = site.SiteId;
    cluster.LoadBalancingPolicy = spec.policy;
    cluster.Destinations.emplace();
    for (const auto& address : spec.destinations) {
      models::DestinationModel destination;
      destination.DestinationId = platform::Guid::NewGuid();
      destination.Address = address;
      cluster.Destinations->push_back(destination);
    }
    models::RouteModel route;
    route.RouteId = platform::Guid::NewGuid();
    route.SiteId = site.SiteId;
    route.ClusterId = cluster.ClusterId;
    // Each site gets exactly one route tied to its single cluster.
    site.Routes = models::List<models::RouteModel>{{route}};
    site.Clusters = models::List<models::ClusterModel>{{cluster}};
    if (!spec.upstream_ca_pems.empty()) {
      site.UpstreamCertificateAuthorities.emplace();
      for (const auto& pem : spec.upstream_ca_pems) {
        models::UpstreamCaModel authority;
        // The thumbprint is taken from the same PEM, so it always matches the authority it names.
        authority.ThumbprintSha256 = platform::crypto::Certificate::FromPem(pem).Thumbprint();
        authority.Pem = pem;
        site.UpstreamCertificateAuthorities->push_back(authority);
      }
    }
    if (spec.certificate) {
      // The bundle covers the site's host names, and its key comes from the issued certificate
      // itself.
      const auto certificate = ca_.IssueServer(spec.hosts);
      models::CertificateBundleModel bundle;
      bundle.CertificateId = platform::Guid::NewGuid();
      bundle.HostNames = site.HostNames;
      bundle.LeafCertificatePem = certificate.ToPem();
      bundle.PrivateKeyPem = certificate.GetPrivateKey()->ToPem();
      bootstrap.Certificates->push_back(bundle);
    }
    bootstrap.Sites->push_back(site);
  }
  return bootstrap;
}

void ProxyHarness::Apply(const models::WorkerBootstrapModel& bootstrap) {
  const worker::state::BootstrapApplyResult result = TryApply(bootstrap);
  if (result.HasErrors()) {
    std::string text = "the bootstrap was refused:";
    for (const auto& error : result.Errors())
      text += " " + error;
    throw std::runtime_error(text);
  }
}

worker::state::BootstrapApplyResult ProxyHarness::TryApply(
    const models::WorkerBootstrapModel& bootstrap) {
  return data_plane_->Applier().Apply(
      std::make_shared<const models::WorkerBootstrapModel>(bootstrap));
}

ProxyHarness::Run ProxyHarness::Curl(const std::string& host, const std::string& scheme,
                                     const std::string& path_and_query,
                                     std::vector<std::string> extra) const {
  // Any scheme other than "https" goes to the HTTP port.
  const std::uint16_t port = scheme == "https" ? HttpsPort() : HttpPort();
  std::vector<std::string> args = {"-sS",
                                   "--max-time",
                                   "15",
                                   "--cacert",
                                   ca_file_,
                                   "--resolve",
                                   host + ":" + std::to_string(port) + ":127.0.0.1"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The extra arguments come before the URL, which is always the last argument.
  args.push_back(scheme + "://" + host + ":" + std::to_string(port) + path_and_query);
  return Command("/usr/bin/curl", std::move(args));
}

}  // namespace tallwick::testing
