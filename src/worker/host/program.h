#pragma once

namespace tallwick::worker::host {

// The worker's entry point and composition root: builds the configuration and logging, creates
// the shared services in their fixed order, resolves the provisioning options before anything
// listens, and runs the host until it is asked to stop.
class Program {
 public:
  // Exit codes: 0 after an orderly stop; 1 when provisioning fails with an invalid-operation error
  // or a request error of the HTTP client; 2 for any other start-up failure (reported on stderr).
  static int Main(int argc, const char* const* argv);
};

}  // namespace tallwick::worker::host
