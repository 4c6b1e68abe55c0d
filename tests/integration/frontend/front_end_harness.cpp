/*
 * Runs the worker front end in process for tests. The constructor writes the test CA to a file,
 * builds a catch-all echo endpoint, and starts the front end on system-chosen ports. The front end
 * gets the shared runtime state, the no-op WAF and the controller clients' factory. Apply swaps
 * new site and certificate maps into that state, and Curl sends real requests to the listeners.
 */
#include "front_end_harness.h"

#include "platform/http/server/http_context.h"
#include "platform/http/server/routing/endpoint.h"
#include "platform/http/server/routing/request_pipeline_builder.h"

namespace tallwick::testing {
namespace {

namespace http = platform::http;
using worker::state::CertificateContextPtr;
using worker::state::HostMap;
using worker::state::HostMapEntries;
using worker::state::SiteHostInfo;
using worker::state::SiteHostInfoPtr;

}  // namespace

const worker::frontend::WorkerDefaultCertificateProvider& SharedDefaultCertificate() {
  // C++ initialises a function-local static once, even when several threads make the first call
  // together, and it lives until the process ends.
  static const worker::frontend::WorkerDefaultCertificateProvider provider;
  return provider;
}

// controller_clients_ takes controller_ and logs_.factory, which are declared earlier and so
// already constructed; options_ only feeds the access log.
FrontEndHarness::FrontEndHarness(FrontEndHarnessOptions options)
    : controller_clients_(controller_, options.controller, logs_.factory),
      options_(*platform::net::Uri::TryCreateAbsolute("https://127.0.0.1:7001"),
               worker::host::WorkerOptions{}) {
  // Curl passes this path to --cacert for HTTPS requests.
  ca_file_ = dir_.Write("ca.pem", ca_.AuthorityPem()).string();
  default_pem_ = SharedDefaultCertificate().Certificate().ToPem();
  // The catch-all endpoint answers with what it saw, like an upstream that echoes.
  auto echo =
      http::MakeRequestHandler([this](http::HttpContext& ctx) -> boost::asio::awaitable<void> {
        // The hook runs before the answer, so a test can change the snapshot while the connection
        // is still open.
        if (ctx.Request().path == "/swap" && on_swap_request) on_swap_request();
        if (ctx.Request().path == "/throw") {
          // The status is set before the throw, so a test can see what the front end does with a
          // failure after a status was chosen.
          ctx.Response().status = 201;
          throw EndpointFailure();
        }
        // For example, a request for /x to h1.example over HTTP/1.1 gives "host=h1.example:<port>
        // path=/x version=HTTP/1.1"; the authority includes the port.
        const std::string body = "host=" + ctx.Request().authority + " path=" + ctx.Request().path +
                                 " version=" + std::string(http::ToString(ctx.Request().version)) +
                                 "\n";
        ctx.Response().status = 200;
        ctx.Response().headers.Set("Content-Type", "text/plain");
        ctx.Response().headers.Set("Content-Length", std::to_string(body.size()));
        co_await ctx.WriteBodyAsync(std::span<const char>(body.data(), body.size()));
        co_await ctx.CompleteAsync();
      });
  // A site's route may come with any order, a negative one too: the challenge relay's endpoint
  // still comes first.
  endpoints_ = std::make_shared<http::DynamicEndpointDataSource>(
      http::EndpointList{http::Endpoint::Create({.display_name = "test catch-all",
                                                 .route = "/{**catch-all}",
                                                 .methods = {},
                                                 .hosts = {},
                                                 .order = -1000,
                                                 .metadata = {},
                                                 .handler = echo})});
  worker::frontend::WorkerFrontEndOptions front_end;
  // Port 0 lets the system pick a free port; HttpsPort and HttpPort read back the real ones.
  front_end.https_port = 0;
  front_end.http_port = 0;
  front_end.address = "::";
  front_end.io_threads = 2;
  front_end.limits = options.limits;
  // The factory is how the challenge relay reaches the fake controller.
  front_end_ = std::make_unique<worker::frontend::WorkerFrontEnd>(
      state_, SharedDefaultCertificate(), waf_, endpoints_, controller_clients_.Factory(),
      worker::frontend::WorkerAccessLog{.options = options_, .channel = access_log_}, logs_.factory,
      front_end);
  server_.emplace(*front_end_->Server(), 2);  // HTTPS and HTTP
}

// Members are destroyed in reverse order, so the running listeners in server_ go before
// front_end_, and the front end goes before the state, WAF and endpoints it uses.
FrontEndHarness::~FrontEndHarness() = default;

FrontEndHarness::Run FrontEndHarness::Curl(const std::string& host, const std::string& path,
                                           std::vector<std::string> extra, bool https) const {
  const std::string port = std::to_string(https ? HttpsPort() : HttpPort());
  // --resolve sends host:port to loopback without DNS, so SNI and Host carry the name. -w appends,
  // for example, "\n200 1.1" after the body.
  std::vector<std::string> args{"-sS",
                                "--max-time",
                                "10",
                                "--resolve",
                                host + ":" + port + ":127.0.0.1",
                                "-w",
                                "\n%{http_code} %{http_version}"};
  // Only HTTPS verifies against the test CA; for names without a certificate, tests add -k through
  // extra.
  if (https) {
    args.push_back("--cacert");
    args.push_back(ca_file_);
  }
  // The extra arguments come after the defaults, so a second -w from a test replaces the default
  // one.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(std::string(https ? "https://" : "http://") + host + ":" + port + path);
  return Command("/usr/bin/curl", args);
}

void FrontEndHarness::Apply(const std::vector<SiteSpec>& sites) {
  HostMapEntries<SiteHostInfoPtr> site_map;
  HostMapEntries<CertificateContextPtr> certs;
  std::vector<CertificateContextPtr> owned;
  // Each spec's first host names the site, so hosts must not be empty; every host of a spec maps
  // to the same info.
  for (const SiteSpec& spec : sites) {
    auto info = std::make_shared<const SiteHostInfo>(
        spec.hosts.front(), std::vector<std::shared_ptr<const worker::frontend::CompiledWafRule>>{},
        spec.features, platform::Guid::NewGuid());
    for (const auto& host : spec.hosts)
      site_map.emplace(host, info);
    if (spec.certificate) {
      // One certificate covers all of the spec's names, and that one context is shared by each
      // host. owned lists each context once.
      auto cert = http::ServerCertificateContext::Create(ca_.IssueServer(spec.hosts));
      owned.push_back(cert);
      for (const auto& host : spec.hosts)
        certs.emplace(host, cert);
    }
  }
  // The whole snapshot is replaced with an empty bootstrap model and fresh contexts; Apply({})
  // leaves no sites at all.
  state_.Swap(std::make_shared<models::WorkerBootstrapModel>(),
              HostMap<CertificateContextPtr>(std::move(certs)), std::move(owned),
              HostMap<SiteHostInfoPtr>(std::move(site_map)));
}

}  // namespace tallwick::testing
