#pragma once

// The two named HTTP clients to the controller. Both check the controller's certificate against
// the pinned CA (read at every handshake) and recycle connections after 2 minutes; "controller"
// also presents the worker's current client certificate in every handshake, so connections opened
// after a renewal carry the renewed one.

namespace tallwick::platform::http::client {
class HttpClientFactory;
}

namespace tallwick::worker::security {
class CaTrustStore;
class WorkerEnrollmentService;
}  // namespace tallwick::worker::security

namespace tallwick::worker::host {

class ResolvedWorkerOptions;

// Without a client certificate: the CA chain, the join, ACME challenges.
inline constexpr const char* kControllerEnrollmentClient = "controller-enrollment";
// With the client certificate: renewal, synchronisation, access logs, telemetry.
inline constexpr const char* kControllerClient = "controller";

// Defines both clients on `factory`. Every argument must outlive the factory's clients.
void AddControllerHttpClients(platform::http::client::HttpClientFactory& factory,
                              const ResolvedWorkerOptions& options,
                              const security::CaTrustStore& trust_store,
                              const security::WorkerEnrollmentService& enrollment);

}  // namespace tallwick::worker::host
