#pragma once

// nginx as an upstream, started by the test with its own configuration: plain HTTP on one port and
// HTTPS (HTTP/1.1 and HTTP/2) with a given certificate on another, both free ports of the loopback
// address picked at start. Every request is answered with what nginx saw: "nginx host=<Host>
// xff=<X-Forwarded-For> proto=<X-Forwarded-Proto> xhost=<X-Forwarded-Host> uri=<request URI>
// protocol=<protocol> run=<RunToken()>", the token being new for every instance, so an answer
// shows that it came from this nginx. nginx closes a keep-alive connection after 100 requests, as
// deployments commonly configure it.

#include <cstdint>
#include <memory>
#include <string>

#include "fixtures/child_process.h"
#include "fixtures/test_ca.h"

namespace tallwick::testing {

class NginxUpstream {
 public:
  // Returns once both ports answer with this instance's token; throws when nginx does not start.
  explicit NginxUpstream(const Certificate& certificate);
  ~NginxUpstream();

  std::uint16_t HttpPort() const noexcept { return http_port_; }
  std::uint16_t HttpsPort() const noexcept { return https_port_; }
  // The text that follows "run=" in every answer of this instance.
  const std::string& RunToken() const noexcept { return run_token_; }
  static bool Available();

 private:
  // Starts nginx on two newly picked ports; false when it ended without answering (another
  // process took a port in between).
  bool TryStart();

  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  std::string run_token_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tallwick::testing
