// The real binary holds 10000 idle connections; the 10001st is closed at once while the others
// stay usable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/child_process.h"
#include "fixtures/fake_controller.h"
#include "fixtures/fake_hub.h"

namespace tallwick {
namespace {

using namespace std::chrono_literals;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  int Fd() const { return fd_; }
  bool Connect(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  void SetReceiveTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000),
               static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

 private:
  int fd_;
};

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(ConnectionLimit, TenThousandIdleConnectionsHeldAndTheNextRefused) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 10100 || ::geteuid() != 0)
    GTEST_SKIP() << "needs root (port 80) and 10100 descriptors";
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  testing::TempDir dir;
  testing::FakeController controller;  // the worker enrolls before it listens
  // An empty bootstrap: the worker's synchronisation settles (one pooled connection to the
  // controller and the hub's) before its descriptors are counted.
  controller.SetBootstrap(R"({"ConfigGeneration":1,"CertificateGeneration":1,"Sites":[]})");
  testing::ChildProcess worker({.program = TALLWICK_WORKER_BINARY,
                                .args = {},
                                .env = {{"Worker__ControllerBaseUrl", controller.BaseUrl()},
                                        {"Worker__JoinToken", "fake-controller-join-token"}},
                                .unset_env = {"TALLWICK_ENVIRONMENT"},
                                .working_directory = dir.Path()});
  ASSERT_TRUE(worker.WaitForOutput("port 80 (http)", 30s)) << worker.Output();
  ASSERT_TRUE(controller.WaitForStatusReports(1, 30s)) << worker.Output();
  ASSERT_TRUE(controller.Hub().WaitForEstablished(1, 30s)) << worker.Output();
  const std::size_t base = OpenDescriptors(worker.Pid());

  // Each connection sends the first byte of a request, so that the server accepts it even with
  // deferred accepting, and then stays idle.
  std::vector<Socket> held;
  held.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    Socket s;
    ASSERT_TRUE(s.Connect(80)) << "connection " << i;
    ASSERT_EQ(::send(s.Fd(), "G", 1, 0), 1);
    held.push_back(std::move(s));
  }
  // Wait until the worker accepted all of them.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (OpenDescriptors(worker.Pid()) < base + 10000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(OpenDescriptors(worker.Pid()), base + 10000);

  Socket extra;
  ASSERT_TRUE(extra.Connect(80));
  ::send(extra.Fd(), "G", 1, 0);
  extra.SetReceiveTimeout(5s);
  char byte = 0;
  const ssize_t got = ::recv(extra.Fd(), &byte, 1, 0);
  EXPECT_LE(got, 0) << "the 10001st connection was not closed";
  EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "errno " << errno;

  // The held connections are unharmed: one of them still gets an answer.
  Socket& first = held.front();
  first.SetReceiveTimeout(5s);
  const std::string request =
      "ET /.well-known/acme-challenge/t HTTP/1.1\r\nHost: a.example\r\n\r\n";
  ASSERT_EQ(::send(first.Fd(), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  char buffer[256] = {};
  const ssize_t n = ::recv(first.Fd(), buffer, sizeof buffer - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, 12), "HTTP/1.1 404");
}

}  // namespace
}  // namespace tallwick
