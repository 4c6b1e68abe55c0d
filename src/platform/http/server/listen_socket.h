#pragma once

// Listening sockets for a thread-per-core server: every I/O thread gets its own SO_REUSEPORT
// socket per port, and the kernel spreads new connections over them. "::" listens on every IPv4
// and IPv6 address through one dual-stack socket (IPV6_V6ONLY off), or through an IPv6 and an
// IPv4 socket where dual-stack is not available.
//
// A port is one process's: SO_REUSEPORT would let a second worker of the same user join the
// group silently and take part of the traffic. Before binding a chosen port, a process claims it
// (an abstract Unix socket named after the address and port, which only one socket in the network
// namespace can bind and which goes away with its process, so two workers starting at the same
// moment cannot both pass), then probes it with a socket without SO_REUSEPORT, which any socket
// already bound there (another program, or a worker of an older build) makes fail.

#include <cstdint>
#include <string>
#include <vector>

namespace tallwick::platform::http {

// Owns a listening socket descriptor until released.
class ListenSocket {
 public:
  explicit ListenSocket(int descriptor = -1) noexcept : descriptor_(descriptor) {}
  ListenSocket(ListenSocket&& other) noexcept : descriptor_(other.Release()) {}
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket();

  int Get() const noexcept { return descriptor_; }
  int Release() noexcept;
  bool IsIpv6() const;

 private:
  int descriptor_;
};

struct ListenGroup {
  std::uint16_t port = 0;  // the bound port (the kernel's choice when 0 was asked for)
  // sockets[thread] holds that thread's sockets: one, or two (IPv6 and IPv4) without dual-stack.
  std::vector<std::vector<ListenSocket>> sockets;
  // Holds the port against other processes as long as it is open (none for an ephemeral port,
  // which the kernel hands out to one socket only).
  ListenSocket claim;
};

struct ListenSettings {
  int backlog = 4096;
  // Hands a connection over only once its first bytes arrived (or after this many seconds): no
  // wake-up, no read and no state of ours for a connection that has not spoken yet. 0: off.
  int defer_accept_seconds = 0;
};

// Binds and listens on `address`:`port` once per thread. Port 0 takes an ephemeral port, the
// same for every thread. Throws InvalidOperationError naming the address when binding fails,
// also when another process (or another listener of this one) already holds the port.
ListenGroup OpenListenSockets(const std::string& address, std::uint16_t port, std::size_t threads,
                              const ListenSettings& settings);

}  // namespace tallwick::platform::http
