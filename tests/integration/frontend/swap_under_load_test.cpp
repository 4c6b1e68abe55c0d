// Snapshots swapped while many TLS handshakes and requests run: no handshake fails, every one is
// served the certificate of the site it named, and no certificate context is used after it was
// freed (run under AddressSanitizer to check the last point).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "front_end_harness.h"

namespace tallwick::testing {
namespace {

namespace asio = boost::asio;

// One handshake and one request; returns an empty string on success, else what went wrong.
std::string HandshakeAndRequest(std::uint16_t port, const std::string& host) {
  try {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream.handshake(asio::ssl::stream_base::client);
    X509* peer = SSL_get1_peer_certificate(stream.native_handle());
    if (peer == nullptr) return "no peer certificate";
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    X509_free(peer);
    if (host != cn) return std::string("served ") + cn;
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    asio::read(stream, asio::dynamic_buffer(response), ec);
    if (response.rfind("HTTP/1.1 200", 0) != 0) return "answer: " + response.substr(0, 40);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(SwapUnderLoad, HandshakesDuringHundredSwapsAllSucceed) {
  FrontEndHarness fe;
  fe.Apply({{.hosts = {"swap.example"}}});
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        const std::string error = HandshakeAndRequest(fe.HttpsPort(), "swap.example");
        ++done;
        if (!error.empty()) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(error);
        }
      }
    });
  }
  for (int swap = 0; swap < 100; ++swap) {
    fe.Apply({{.hosts = {"swap.example"}}});  // fresh certificate contexts every time
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& c : clients)
    c.join();
  EXPECT_GT(done.load(), 100);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

}  // namespace
}  // namespace tallwick::testing
