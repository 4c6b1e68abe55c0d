/*
 * A blocking IPv4 loopback client socket for driving the server from a test thread. The
 * constructor connects, and fd_ is owned and closed by the destructor. SendAll loops non-blocking
 * sends with a poll for writability until the deadline. Receive polls once and then performs at
 * most one non-blocking read.
 */
#include "test_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tallwick::platform::http::http2::testing {

TestSocket::TestSocket(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Set before connect, because the TCP window scale is agreed during the handshake. A failure of
  // this call is ignored.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

TestSocket::~TestSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool TestSocket::SendAll(std::string_view data, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer return EPIPE instead of raising SIGPIPE. MSG_DONTWAIT
    // keeps a full buffer from blocking past the deadline.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A return of zero, EAGAIN or EINTR falls through to waiting for writability.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is truncated to milliseconds, so less than 1 ms counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

TestSocket::ReadResult TestSocket::Receive(std::string& out, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready == 0) return ReadResult::kTimeout;
  char buffer[64 * 1024];
  // One read of at most 64 KiB, so a single call appends no more than that.
  const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
    return ReadResult::kData;
  }
  // A readiness report that yields nothing to read is treated like a timeout.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return ReadResult::kTimeout;
  }
  // As clients do when the server ends the stream: end ours too.
  ShutdownSend();
  return ReadResult::kClosed;
}

void TestSocket::ShutdownSend() noexcept {
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace tallwick::platform::http::http2::testing
