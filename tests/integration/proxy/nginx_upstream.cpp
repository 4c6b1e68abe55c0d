#include "nginx_upstream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/crypto/private_key.h"

namespace tallwick::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string Config(const std::filesystem::path& dir, std::uint16_t http_port,
                   std::uint16_t https_port) {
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
         "protocol=$server_protocol\\n\";\n"
         "    }\n"
         "  }\n"
         "}\n";
}

bool Listening(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

}  // namespace

bool NginxUpstream::Available() {
  return std::filesystem::exists(kNginx);
}

NginxUpstream::NginxUpstream(std::uint16_t http_port, std::uint16_t https_port,
                             const Certificate& certificate)
    : http_port_(http_port), https_port_(https_port) {
  dir_.Write("cert.pem", certificate.ToPem());
  dir_.Write("key.pem", certificate.GetPrivateKey()->ToPem());
  const auto config = dir_.Write("nginx.conf", Config(dir_.Path(), http_port, https_port));
  process_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.program = kNginx,
                            .args = {"-c", config.string(), "-g", "daemon off;"},
                            .env = {},
                            .unset_env = {},
                            .working_directory = dir_.Path()});
  for (int i = 0; i < 100; ++i) {
    if (Listening(http_port) && Listening(https_port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("nginx did not start: " + process_->Output());
}

NginxUpstream::~NginxUpstream() {
  process_->Signal(SIGTERM);
  process_->WaitForExit(std::chrono::seconds(5));
}

}  // namespace tallwick::testing
