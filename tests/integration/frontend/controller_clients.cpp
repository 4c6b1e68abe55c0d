/*
 * Builds the worker's controller clients for a test. Bound points worker options at the fake
 * controller. The constructor resolves those options and passes them through the certificate,
 * trust and identity stores into the enrollment service, then registers the clients on the
 * factory. Members are built in declaration order, so each store exists before the member that
 * takes it.
 */
#include "controller_clients.h"

#include "platform/net/uri.h"
#include "worker/host/controller_http_clients.h"

namespace tallwick::testing {
namespace {

worker::host::WorkerOptions Bound(const TempDir& dir, const FakeController& controller,
                                  const ControllerClientsOptions& options) {
  worker::host::WorkerOptions o;
  o.ControllerBaseUrl = controller.BaseUrl() + options.base_path;
  // No certificate the controller presents matches a freshly created root's thumbprint.
  o.ControllerCaThumbprint = options.pin_other_authority
                                 ? TestCa::CreateRoot("Another Root CA").Authority().Thumbprint()
                                 : controller.RootThumbprint();
  o.WorkerName = "worker-front-end-it";
  // Both files sit in this instance's own temporary directory, so no two harnesses share them.
  o.ClientCertificatePath = (dir.Path() / "worker-cert.pfx").string();
  o.WorkerIdentityPath = (dir.Path() / "worker-identity.json").string();
  return o;
}

}  // namespace

// dir_ is declared before bound_, so Bound sees a built directory; the composed URL must be
// absolute, since the parse result is dereferenced.
ControllerClients::ControllerClients(const FakeController& controller,
                                     const ControllerClientsOptions& options,
                                     platform::logging::LoggerFactory& logs)
    : bound_(Bound(dir_, controller, options)),
      resolved_(std::make_shared<const worker::host::ResolvedWorkerOptions>(
          *platform::net::Uri::TryCreateAbsolute(bound_.ControllerBaseUrl), bound_)),
      certificate_store_(*resolved_, logs.CreateLogger("WorkerCertificateStore")),
      trust_store_(*resolved_, logs.CreateLogger("CaTrustStore")),
      identity_store_(bound_, logs.CreateLogger("WorkerIdentityStore")),
      enrollment_(*resolved_, certificate_store_, trust_store_, identity_store_, clock_,
                  logs.CreateLogger("WorkerEnrollmentService")) {
  // This happens in the body because factory_ is declared last and only exists once the
  // initialisers have run.
  worker::host::AddControllerHttpClients(factory_, *resolved_, trust_store_, enrollment_);
}

}  // namespace tallwick::testing
