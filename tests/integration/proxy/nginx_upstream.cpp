#include "nginx_upstream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/core/guid.h"
#include "platform/crypto/private_key.h"

namespace tallwick::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string Config(const std::filesystem::path& dir, std::uint16_t http_port,
                   std::uint16_t https_port, const std::string& run_token) {
  const std::string d = dir.string();
  // One process: nothing outlives the process the test started, whatever ends it.
  return "master_process off;\n"
         "pid " +
         d +
         "/nginx.pid;\n"
         "error_log " +
         d +
         "/error.log;\n"
         "events { worker_connections 1024; }\n"
         "http {\n"
         "  access_log off;\n"
         "  keepalive_requests 100;\n"
         "  client_body_temp_path " +
         d +
         "/body;\n"
         "  proxy_temp_path " +
         d +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         d +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         d +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         d +
         "/scgi;\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(http_port) +
         ";\n"
         "    listen 127.0.0.1:" +
         std::to_string(https_port) +
         " ssl http2;\n"
         "    ssl_certificate " +
         d +
         "/cert.pem;\n"
         "    ssl_certificate_key " +
         d +
         "/key.pem;\n"
         "    location / {\n"
         "      default_type text/plain;\n"
         "      return 200 \"nginx host=$http_host xff=$http_x_forwarded_for "
         "proto=$http_x_forwarded_proto xhost=$http_x_forwarded_host uri=$request_uri "
         "protocol=$server_protocol run=" +
         run_token +
         "\\n\";\n"
         "    }\n"
         "  }\n"
         "}\n";
}

// A port of the loopback address that is free now: the kernel picks it for a socket bound to port
// 0, which is closed again for nginx to bind.
std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Whether a request to the port gets an answer carrying `run_token`, so from the nginx started
// with it and not from another process on the port.
bool AnswersWithToken(const std::string& scheme, std::uint16_t port, const std::string& run_token) {
  const CommandResult result = RunCommand(
      "/usr/bin/curl",
      {"-sk", "--max-time", "2", scheme + "://127.0.0.1:" + std::to_string(port) + "/ready"});
  return result.exit_code == 0 && result.output.find("run=" + run_token) != std::string::npos;
}

}  // namespace

bool NginxUpstream::Available() {
  return std::filesystem::exists(kNginx);
}

NginxUpstream::NginxUpstream(const Certificate& certificate)
    : run_token_(platform::Guid::NewGuid().ToStringN()) {
  dir_.Write("cert.pem", certificate.ToPem());
  dir_.Write("key.pem", certificate.GetPrivateKey()->ToPem());
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (TryStart()) return;
  }
  throw std::runtime_error("nginx did not start: " + process_->Output());
}

bool NginxUpstream::TryStart() {
  http_port_ = FreePort();
  do {
    https_port_ = FreePort();
  } while (https_port_ == http_port_);
  const auto config =
      dir_.Write("nginx.conf", Config(dir_.Path(), http_port_, https_port_, run_token_));
  process_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.program = kNginx,
                            .args = {"-c", config.string(), "-g", "daemon off;"},
                            .env = {},
                            .unset_env = {},
                            .working_directory = dir_.Path()});
  // Bounded by the clock, not by tries: a port that accepts but never answers costs each probe
  // its whole time limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    if (AnswersWithToken("http", http_port_, run_token_) &&
        AnswersWithToken("https", https_port_, run_token_)) {
      return true;
    }
    if (process_->WaitForExit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("nginx did not answer: " + process_->Output());
}

NginxUpstream::~NginxUpstream() {
  process_->Signal(SIGTERM);
  process_->WaitForExit(std::chrono::seconds(5));
}

}  // namespace tallwick::testing
