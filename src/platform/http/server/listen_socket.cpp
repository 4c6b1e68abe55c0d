/*
 * Opens the listening sockets of one address and port. A fixed port is first claimed through an
 * abstract Unix socket, so a second claimant in the same network namespace fails. It is then
 * probed without SO_REUSEPORT, so a socket that already holds it is reported rather than silently
 * shared. Each I/O thread then gets its own SO_REUSEPORT socket or sockets. A wildcard address
 * means one dual-stack socket per thread, falling back to separate IPv6 and IPv4 sockets, or to
 * IPv4 alone.
 */
#include "platform/http/server/listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/core/errors.h"

namespace tallwick::platform::http {
namespace {

enum class Mode { DualStack, Ipv6, Ipv4 };

struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

Endpoint MakeEndpoint(Mode mode, const std::string& text, std::uint16_t port) {
  Endpoint endpoint;
  if (mode == Mode::Ipv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    // Empty text is the wildcard; otherwise the text is an address OpenListenSockets already
    // parsed in this family.
    if (text.empty()) {
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
      inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
    }
    endpoint.length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (text.empty()) {
      v6->sin6_addr = in6addr_any;
    } else {
      inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
    }
    endpoint.length = sizeof(sockaddr_in6);
  }
  return endpoint;
}

[[noreturn]] void ThrowListenError(const std::string& address, std::uint16_t port, int error) {
  throw InvalidOperationError("Cannot listen on " + address + " port " + std::to_string(port) +
                              ": " + std::strerror(error) + ".");
}

// A bound, listening socket, or an empty one with errno set.
ListenSocket TryListen(Mode mode, const Endpoint& endpoint, const ListenSettings& settings) {
  const int family = mode == Mode::Ipv4 ? AF_INET : AF_INET6;
  ListenSocket socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (socket.Get() < 0) return socket;
  const int on = 1;
  const int off = 0;
  const int fd = socket.Get();
  // Any failing option returns an empty socket, and the local socket closes its descriptor as it
  // goes out of scope.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    return ListenSocket();
  }
  if (settings.defer_accept_seconds > 0) {
    // Best effort: without it connections are accepted at once, which is only slower.
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &settings.defer_accept_seconds,
                 sizeof(settings.defer_accept_seconds));
  }
  // DualStack clears IPV6_V6ONLY so that one IPv6 socket also takes IPv4 connections; Ipv6 sets it
  // so that an IPv4 socket can bind the same port beside it.
  if (mode == Mode::DualStack &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
    return ListenSocket();
  }
  if (mode == Mode::Ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
    return ListenSocket();
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.storage), endpoint.length) != 0 ||
      ::listen(fd, settings.backlog) != 0) {
    // errno is saved because assigning the empty socket closes the descriptor, and close may
    // overwrite the errno the caller reads.
    const int error = errno;
    socket = ListenSocket();
    errno = error;
  }
  return socket;
}

// Binds `endpoint` without SO_REUSEPORT and lets go at once: 0 when nobody holds the port, else
// the error (EADDRINUSE when another socket is bound there).
int Probe(Mode mode, const Endpoint& endpoint) {
  const int family = mode == Mode::Ipv4 ? AF_INET : AF_INET6;
  // This socket has no SO_REUSEPORT, so a bind fails if any socket of this kind holds the port,
  // even one that set SO_REUSEPORT.
  const ListenSocket probe(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (probe.Get() < 0) return errno;
  const int on = 1;
  // DualStack probes with IPV6_V6ONLY off, so the probe covers the IPv4 side as well.
  const int v6only = mode == Mode::Ipv6 ? 1 : 0;
  // SO_REUSEADDR as on the listening sockets: connections of an earlier run waiting in TIME_WAIT
  // do not hold the port.
  if (::setsockopt(probe.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      (mode != Mode::Ipv4 &&
       ::setsockopt(probe.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) != 0) ||
      ::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&endpoint.storage), endpoint.length) !=
          0) {
    return errno;
  }
  // The probe closes on return, so it never holds the port.
  return 0;
}

// Binds the abstract Unix socket that stands for `key`; an empty socket with errno set
// (EADDRINUSE) when another socket of the network namespace has it.
ListenSocket Claim(const std::string& key) {
  ListenSocket claim(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (claim.Get() < 0) return claim;
  // Keyed by canonical address and port, for example "[::1]:8080".
  const std::string name = "tallwick-worker/listen/" + key;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays '\0': a name in the abstract namespace, never a file.
  const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  // Only the bytes in use are counted: an abstract name is delimited by this length, so trailing
  // zeros would become part of the name.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::bind(claim.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    const int error = errno;
    claim = ListenSocket();
    errno = error;
  }
  return claim;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  // Returns 0 when the address cannot be read.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

}  // namespace

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    // Closes this socket's own descriptor before taking the other's, so moving into a live socket
    // leaks nothing.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.Release();
  }
  return *this;
}

ListenSocket::~ListenSocket() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

int ListenSocket::Release() noexcept {
  return std::exchange(descriptor_, -1);
}

bool ListenSocket::IsIpv6() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  // Returns false when getsockname fails, and the caller then treats the socket as IPv4.
  return ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
         storage.ss_family == AF_INET6;
}

ListenGroup OpenListenSockets(const std::string& address, std::uint16_t port, std::size_t threads,
                              const ListenSettings& settings) {
  std::string text = address;
  // A bracketed literal such as "[::1]" loses its brackets.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::vector<Mode> modes;
  // The address in one spelling, for the claim's name.
  std::string canonical = "*";
  // An empty string, "::" and "*" all mean every address, and the text is cleared so MakeEndpoint
  // uses the wildcard.
  if (text.empty() || text == "::" || text == "*") {
    text.clear();
    modes = {Mode::DualStack};
  } else {
    in6_addr v6{};
    in_addr v4{};
    char spelled[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      modes = {Mode::Ipv6};
      // The spelling is normalised, so "0:0::1" and "::1" yield the same claim name.
      canonical = inet_ntop(AF_INET6, &v6, spelled, sizeof(spelled));
    } else if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      modes = {Mode::Ipv4};
      canonical = inet_ntop(AF_INET, &v4, spelled, sizeof(spelled));
    } else {
      throw InvalidOperationError("Cannot listen on '" + address + "': not an IP address.");
    }
  }

  ListenGroup group;
  group.port = port;
  group.sockets.resize(threads);
  // Only fixed ports are claimed; port 0 gets a fresh ephemeral port on each call.
  if (port != 0) {
    group.claim = Claim("[" + canonical + "]:" + std::to_string(port));
    if (group.claim.Get() < 0) ThrowListenError(address, port, errno);
  }
  // Only a port that nobody holds: a foreign SO_REUSEPORT socket would share it silently.
  const auto probe_first = [&](Mode mode) {
    if (port == 0) return;
    const int error = Probe(mode, MakeEndpoint(mode, text, port));
    // Only EADDRINUSE stops here; any other probe error is left to TryListen to report.
    if (error == EADDRINUSE) ThrowListenError(address, port, error);
  };
  for (std::size_t thread = 0; thread < threads; ++thread) {
    for (std::size_t m = 0; m < modes.size(); ++m) {
      // Only thread 0 probes; later threads bind the same port with their own SO_REUSEPORT
      // sockets.
      if (thread == 0) probe_first(modes[m]);
      ListenSocket socket = TryListen(modes[m], MakeEndpoint(modes[m], text, group.port), settings);
      // The fallback is tried only on thread 0. Replacing modes changes the list for the rest of
      // this loop and for later threads; m is 0 here, and with two new modes the loop goes on to m
      // = 1 for IPv4.
      if (socket.Get() < 0 && modes[m] == Mode::DualStack && thread == 0) {
        // No dual-stack socket here: IPv6 and IPv4 apart, or IPv4 alone without IPv6.
        const bool ipv6 = errno != EAFNOSUPPORT;
        modes = ipv6 ? std::vector<Mode>{Mode::Ipv6, Mode::Ipv4} : std::vector<Mode>{Mode::Ipv4};
        probe_first(modes[m]);
        socket = TryListen(modes[m], MakeEndpoint(modes[m], text, group.port), settings);
      }
      if (socket.Get() < 0) ThrowListenError(address, group.port, errno);
      // With port 0, the first socket's ephemeral port (say 41234) becomes group.port, and every
      // later socket, on any thread or in any mode, binds 41234 as well.
      if (group.port == 0) group.port = BoundPort(socket.Get());
      group.sockets[thread].push_back(std::move(socket));
    }
  }
  return group;
}

}  // namespace tallwick::platform::http
