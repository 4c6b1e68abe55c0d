#pragma once

// One connection to an upstream server (TCP, or TLS over TCP) with what the pool needs to know
// about it. Internal to the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/client/http_client_handler.h"
#include "platform/http/transport/byte_transport.h"

namespace tallwick::platform::http::client {

struct UpstreamAddress {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  int port = 0;
  friend bool operator==(const UpstreamAddress&, const UpstreamAddress&) = default;
};

// What a pooled connection is told when its idle watch ends: the ticket it was given.
class IdleWatchListener {
 public:
  virtual void OnIdleConnectionEvent(std::uint64_t ticket) noexcept = 0;

 protected:
  ~IdleWatchListener() = default;
};

// The transport of an upstream connection: a byte transport whose socket can be watched while
// the connection idles.
class UpstreamTransport : public ByteTransport {
 public:
  // Waits, with a one-byte peek, for the peer to close the idle connection or send anything (an
  // idle HTTP/1.1 connection has nothing to say), then calls `listener` with `ticket` on the
  // connection's thread; also when the wait fails, never once it was stopped or the transport
  // closed. The reactor tries the peek at once (one system call) when the socket was readable at
  // its last read, which is the rule after a response.
  virtual void WatchIdle(IdleWatchListener& listener, std::uint64_t ticket) = 0;
  // Stops the watch before the connection is used again.
  virtual void StopWatchingIdle() noexcept = 0;
  // Whether input already taken from the socket waits unread (TLS records read ahead of the last
  // answer), where the idle watch's peek on the socket cannot see it.
  virtual bool HasUnreadInput() noexcept { return false; }
};

struct UpstreamConnection {
  // Keeps the TLS context the transport uses alive; declared first, so it goes last.
  std::shared_ptr<const HttpClientHandler> handler;
  std::unique_ptr<UpstreamTransport> transport;
  std::chrono::steady_clock::time_point created;
  int descriptor = -1;
  // The ALPN protocol the server chose; empty without TLS or ALPN.
  std::string alpn;

  // Whether an idle connection still looks usable: the peer neither closed it nor sent anything.
  bool LooksIdleAndOpen() const noexcept;
};

// Resolves the host, connects (IPv4 or IPv6, within the handler's connect time-out) and, for TLS,
// runs the handshake (offering the handler's ALPN protocols, without "h2" unless `offer_h2`) and
// the server-certificate check. Throws HttpRequestError, or HttpTimeoutError when the connect
// time-out passes.
boost::asio::awaitable<std::unique_ptr<UpstreamConnection>> ConnectAsync(
    const UpstreamAddress& address, std::shared_ptr<const HttpClientHandler> handler,
    bool offer_h2);

}  // namespace tallwick::platform::http::client
