#pragma once

// An HTTP/1.1 connection: reads one request head at a time, runs the application for it, ends
// the response, and only then reads the next request (pipelined requests wait in the read buffer
// and are answered in order). Time-outs and minimum data rates come from the server's limits.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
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

class Http1Exchange;

class Http1Connection final : private StopListener, private PeerCloseListener {
 public:
  // Runs before the first request (the TLS handshake); false ends the connection without a
  // request (the step failed, or another protocol took the connection over).
  using Prologue = std::function<boost::asio::awaitable<bool>()>;

  // `upgrades` counts the server's upgraded connections.
  Http1Connection(std::shared_ptr<ConnectionCore> core, ConnectionInfo info,
                  const ServerConnectionContext& server, ConnectionCounter& upgrades);
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;
  ~Http1Connection();

  // Serves the connection to its end on its executor: the prologue, then requests. While a
  // request is in progress a coroutine serves it; between requests no coroutine exists, only a
  // readiness wait that owns the connection (nothing else is allocated for an idle connection).
  // The request-headers time-out of the first request starts after the prologue.
  static void Start(std::unique_ptr<Http1Connection> connection, Prologue prologue = {});

  // The prologue completes what is known about the connection (TLS details).
  ConnectionInfo& Info() noexcept { return info_; }
  ConnectionCore& Core() noexcept { return *core_; }

 private:
  friend class Http1Exchange;

  enum class Next { Request, Close, CloseLingering, Upgraded };

  // Serves requests while they arrive; true when the connection went idle (wait, then call
  // again), false when it has ended. `opening`: the first call, which runs the prologue and
  // starts the first request's headers time-out.
  boost::asio::awaitable<bool> ServeAsync(Prologue prologue, bool opening);
  static void Resume(std::unique_ptr<Http1Connection> connection, Prologue prologue, bool opening);
  // Waits without a coroutine for the next request's first byte, then serves again.
  static void WaitIdle(std::unique_ptr<Http1Connection> connection);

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
  bool served_any_ = false;
  bool watching_ = false;
};

}  // namespace tallwick::platform::http::http1
