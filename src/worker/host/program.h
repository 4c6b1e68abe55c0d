#pragma once

namespace tallwick::worker::host {

// The worker's entry point and composition root: builds the configuration and logging, creates
// the shared services in their fixed order, resolves the provisioning options and enrolls with the
// controller before anything listens, and runs the host until it is asked to stop.
class Program {
 public:
  // Exit codes: 0 after an orderly stop (also one asked for during enrollment); 1 when provisioning
  // or enrollment fails with an invalid-operation error or a request error of the HTTP client; 2
  // for any other start-up failure (reported on stderr).
  static int Main(int argc, const char* const* argv);
};

}  // namespace tallwick::worker::host
