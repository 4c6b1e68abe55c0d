#pragma once

// nginx as an upstream, started by the test with its own configuration: plain HTTP on one port and
// HTTPS (HTTP/1.1 and HTTP/2) with a given certificate on another. Every request is answered with
// what nginx saw: "nginx host=<Host> xff=<X-Forwarded-For> proto=<X-Forwarded-Proto>
// xhost=<X-Forwarded-Host> uri=<request URI> protocol=<protocol>". nginx closes a keep-alive
// connection after 100 requests, as deployments commonly configure it.

#include <cstdint>
#include <memory>
#include <string>

#include "fixtures/child_process.h"
#include "fixtures/test_ca.h"

namespace tallwick::testing {

class NginxUpstream {
 public:
  // Ports must be free (the tests run in their own network namespace).
  NginxUpstream(std::uint16_t http_port, std::uint16_t https_port, const Certificate& certificate);
  ~NginxUpstream();

  std::uint16_t HttpPort() const noexcept { return http_port_; }
  std::uint16_t HttpsPort() const noexcept { return https_port_; }
  static bool Available();

 private:
  std::uint16_t http_port_;
  std::uint16_t https_port_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tallwick::testing
