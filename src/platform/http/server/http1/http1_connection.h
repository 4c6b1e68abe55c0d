#pragma once

// An HTTP/1.1 connection: reads one request head at a time, runs the application for it, ends
// the response, and only then reads the next request (pipelined requests wait in the read buffer
// and are answered in order). Time-outs and minimum data rates come from the server's limits.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/http/server/connection_core.h"
#include "platform/http/server/connection_info.h"
#include "platform/http/server/http1/read_buffer.h"
#include "platform/http/server/min_data_rate.h"
#include "platform/http/server/server_connection_context.h"

namespace tallwick::platform::http::http1 {

class Http1ServerExchange;

class Http1Connection final : private ConnectionProtocol, private PeerCloseListener {
 public:
  // `upgrades` counts the server's upgraded connections.
  Http1Connection(std::shared_ptr<ConnectionCore> core, ConnectionInfo info,
                  const ServerConnectionContext& server, ConnectionCounter& upgrades);
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;
  ~Http1Connection();

  // Serves requests while they arrive, on the connection's executor; the first call starts the
  // first request's headers time-out. True when the connection went idle: the caller hands it to
  // WaitIdle. False when it has ended.
  boost::asio::awaitable<bool> ServeAsync();
  // Waits for the next request's first byte without a coroutine (a receive into the transport's
  // idle input owns the connection; nothing else is allocated for an idle connection), then
  // serves again.
  static void WaitIdle(std::unique_ptr<Http1Connection> connection);
  // ServeAsync in a coroutine of its own, then WaitIdle while the connection lives.
  static void Start(std::unique_ptr<Http1Connection> connection);

 private:
  friend class Http1ServerExchange;

  enum class Next { Request, Close, CloseLingering, Upgraded };

  void OnServerStopping() noexcept override;
  void OnPeerClosed() noexcept override;

  // Reads what the transport has, waiting when it has nothing; 0 at the end of the stream. With
  // `body_rate`, waiting counts against the minimum request-body rate. Throws system_error.
  boost::asio::awaitable<std::size_t> ReadAsync(std::span<char> into, bool body_rate);
  // Writes what the transport takes now; true when that was everything. Otherwise the rest is
  // kept (with copies of what lay in the scratch strings) for FinishWriteAsync. Throws
  // system_error.
  bool WriteNow(ConstBufferSpan buffers);
  // Writes the kept rest; waiting counts against the minimum response rate.
  boost::asio::awaitable<void> FinishWriteAsync();
  // Both of the above.
  boost::asio::awaitable<void> WriteAsync(ConstBufferSpan buffers);
  void KeepRest(ConstBufferSpan rest);
  // Per-thread strings for a response's head and its chunk framing: rendered, then written at
  // once, so no connection keeps one.
  static std::string& HeadScratch();
  static std::string& TailScratch();
  boost::asio::awaitable<void> SendErrorAsync(int status);
  // Ends the connection: at once (with a TLS close_notify), or with `linger` after half-closing
  // and reading and dropping what the client still sends for a moment, so that a reset does not
  // destroy the response it has not read yet.
  boost::asio::awaitable<void> CloseAsync(bool linger);

  // Logs how the connection ended.
  void LogEnd(const std::exception_ptr& failure) const noexcept;

  void WatchPeer() noexcept;
  void StopWatchingPeer() noexcept;
  void ResetRates() noexcept;

  std::shared_ptr<ConnectionCore> core_;
  ServerTransport& transport_;
  ConnectionInfo info_;
  const ServerConnectionContext& server_;
  ConnectionCounter& upgrades_;
  ReadBuffer buffer_;
  // A write that had to wait: what is left, and copies of its scratch parts.
  std::vector<std::span<const char>> pending_parts_;
  std::string pending_bytes_;
  MinDataRate read_rate_;
  MinDataRate write_rate_;
  bool idle_ = false;
  bool opened_ = false;
  bool served_any_ = false;
  std::uint32_t requests_ = 0;  // numbers the connection's requests from 1
  bool watching_ = false;
};

}  // namespace tallwick::platform::http::http1
