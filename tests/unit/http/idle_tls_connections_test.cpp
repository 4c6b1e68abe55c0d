// Many idle TLS connections: the server's memory and descriptors per connection stay small.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "fixtures/server_fixture.h"
#include "fixtures/test_ca.h"
#include "platform/crypto/openssl_util.h"
#include "platform/http/transport/tls_options.h"
#include "test_application.h"
#include "test_clients.h"

namespace tallwick::platform::http::testing {
namespace {

using ::tallwick::testing::ServerFixture;

using SslCtxPtr = std::unique_ptr<SSL_CTX, crypto::FreeFn<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, crypto::FreeFn<SSL_free>>;

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr)
      ++count;
    closedir(dir);
  }
  return count;
}

// A blocking TLS client connection that has made one request and then sits idle.
class IdleClient {
 public:
  IdleClient(SSL_CTX* context, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) return;
    ssl_.reset(SSL_new(context));
    SSL_set_fd(ssl_.get(), fd_);
    char name[] = "a.test";
    SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name);
    if (SSL_connect(ssl_.get()) != 1) return;
    const std::string request = "GET /hello HTTP/1.1\r\nHost: a.test\r\n\r\n";
    if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) return;
    std::string response;
    char buffer[1024];
    while (response.find("hello") == std::string::npos) {
      const int read = SSL_read(ssl_.get(), buffer, sizeof(buffer));
      if (read <= 0) return;
      response.append(buffer, static_cast<std::size_t>(read));
    }
    ok_ = true;
  }
  ~IdleClient() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  SslPtr ssl_;
  bool ok_ = false;
};

TEST(IdleTlsConnections, ThousandsOfIdleConnectionsStaySmall) {
  constexpr int kConnections = 2000;
  const auto ca = ::tallwick::testing::TestCa::CreateRoot();
  TestApplication app;
  ServerFixture server(app.Handler(), {.certificate = ca.IssueServer({"a.test"})});

  SslCtxPtr client_context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_mode(client_context.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(client_context.get(), SSL_SESS_CACHE_OFF);

  // One connection first, so that lazily made per-thread state is not counted.
  { IdleClient warm(client_context.get(), server.Port()); }
  const long resident_before = ResidentBytes();
  const int descriptors_before = OpenDescriptors();

  std::vector<std::unique_ptr<IdleClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<IdleClient>(client_context.get(), server.Port()));
    ASSERT_TRUE(clients.back()->Ok()) << "connection " << i;
  }
  for (int i = 0; i < 500 && server.ConnectionCount() < kConnections; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.ConnectionCount(), static_cast<std::size_t>(kConnections));

  const long per_connection = (ResidentBytes() - resident_before) / kConnections;
  const int descriptors = OpenDescriptors() - descriptors_before;
  std::cout << "resident memory per idle TLS connection (client and server side): "
            << per_connection << " bytes\n";
  // One descriptor per side and connection, nothing more.
  EXPECT_LE(descriptors, 2 * kConnections + 8);
#if !defined(__SANITIZE_ADDRESS__)  // a sanitizer's shadow memory and redzones swamp the figure
  // Both sides together: about 16 KiB on the server (mostly OpenSSL's SSL object and cipher
  // contexts) and more on the client, which keeps the server's certificate. A read buffer, a
  // coroutine stack or OpenSSL's record buffers kept per idle connection would add 8 to 34 KiB.
  EXPECT_LT(per_connection, 48 * 1024);
#endif

  clients.clear();
  for (int i = 0; i < 500 && server.ConnectionCount() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace tallwick::platform::http::testing
