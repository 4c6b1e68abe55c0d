#pragma once

// An HTTP/1.1 connection: reads one request head at a time, runs the application for it, ends
// the response, and only then reads the next request (pipelined requests wait in the read buffer
// and are answered in order). Time-outs and minimum data rates come from the server's limits.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>

#include "platform/http/connection_core.h"
#include "platform/http/connection_info.h"
#include "platform/http/http1/read_buffer.h"
#include "platform/http/min_data_rate.h"
#include "platform/http/server_connection_context.h"

namespace tallwick::platform::http::http1 {

class Http1Exchange;

class Http1Connection final : private StopListener, private PeerCloseListener {
 public:
  // `upgrades` counts the server's upgraded connections. The request-headers time-out of the
  // first request starts now.
  Http1Connection(std::shared_ptr<ConnectionCore> core, ConnectionInfo info,
                  const ServerConnectionContext& server, ConnectionCounter& upgrades);
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;
  ~Http1Connection();

  // Serves requests until the connection closes or is upgraded. Does not throw.
  boost::asio::awaitable<void> RunAsync();

 private:
  friend class Http1Exchange;

  void OnServerStopping() noexcept override;
  void OnPeerClosed() noexcept override;

  // Reads what the transport has, waiting when it has nothing; 0 at the end of the stream. With
  // `body_rate`, waiting counts against the minimum request-body rate. Throws system_error.
  boost::asio::awaitable<std::size_t> ReadAsync(std::span<char> into, bool body_rate);
  // Writes everything; waiting counts against the minimum response rate. Throws system_error.
  boost::asio::awaitable<void> WriteAsync(ConstBufferSpan buffers);
  boost::asio::awaitable<void> SendErrorAsync(int status);
  // Ends the connection: with `linger`, after half-closing it reads and drops what the client
  // still sends for a moment, so that a reset does not destroy the response it has not read yet.
  boost::asio::awaitable<void> CloseAsync(bool linger);

  void WatchPeer() noexcept;
  void StopWatchingPeer() noexcept;
  void ResetRates() noexcept;

  std::shared_ptr<ConnectionCore> core_;
  ServerTransport& transport_;
  ConnectionInfo info_;
  const ServerConnectionContext& server_;
  ConnectionCounter& upgrades_;
  ReadBuffer buffer_;
  std::string head_;  // the response head being written; its capacity is reused
  std::string tail_;  // chunk framing and trailers; likewise
  MinDataRate read_rate_;
  MinDataRate write_rate_;
  bool idle_ = false;
  bool watching_ = false;
};

}  // namespace tallwick::platform::http::http1
