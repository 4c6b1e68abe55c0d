#pragma once

// What every accepted connection has, whatever protocol it speaks: its transport, its place in
// the connection limit and in its thread's registry, its deadlines, and the signal that it was
// aborted. Shared by the protocol code and, after an upgrade, by the upgraded stream, so the
// socket lives as long as either needs it.

#include <memory>

#include "platform/async/cancellation.h"
#include "platform/http/server/connection_counter.h"
#include "platform/http/server/connection_registry.h"
#include "platform/http/server/deadline_watchdog.h"
#include "platform/http/transport/server_transport.h"

namespace tallwick::platform::http {

enum class AbortReason {
  None,
  PeerClosed,
  HandshakeTimeout,
  HeadersTimeout,
  KeepAliveTimeout,
  RequestBodyTooSlow,
  ResponseTooSlow,
  Application,
  ServerStopped,
  Failed,
};

const char* Describe(AbortReason reason) noexcept;

// The protocol served on a connection (HTTP/1.1 or HTTP/2), as the connection's shared machinery
// sees it: its reaction to a stopping server and, where it wants one of its own, to a deadline.
class ConnectionProtocol {
 public:
  // The server is stopping: HTTP/1.1 closes when idle, HTTP/2 sends GOAWAY and drains.
  virtual void OnServerStopping() noexcept = 0;
  // A deadline passed (it is cleared by then). False leaves the default: the connection is
  // aborted with the reason of the phase, or of the data rate, that ran out.
  virtual bool OnDeadlinePassed(DeadlineKind) noexcept { return false; }

 protected:
  virtual ~ConnectionProtocol() = default;
};

class ConnectionCore final : public TrackedConnection, private DeadlineListener {
 public:
  // The registry and the deadline wheel are those of the connection's I/O thread.
  ConnectionCore(std::shared_ptr<ServerTransport> transport, ConnectionRegistry& registry,
                 DeadlineWheel& deadlines, ConnectionSlot slot);
  ~ConnectionCore();

  ServerTransport& Transport() noexcept { return *transport_; }
  const std::shared_ptr<ServerTransport>& SharedTransport() noexcept { return transport_; }
  DeadlineWatchdog& Deadlines() noexcept { return deadlines_; }

  // Fires when the connection is aborted: the peer went away, a deadline passed, the application
  // aborted, or the server closed it. The source is made on first use.
  async::CancellationToken AbortedToken();
  bool IsAborted() const noexcept { return reason_ != AbortReason::None; }
  // Whether anyone asked for the aborted token (else watching for it is wasted work).
  bool AbortListened() const noexcept { return aborted_ != nullptr; }
  AbortReason Reason() const noexcept { return reason_; }
  // Resets the transport (queued output is dropped) and fires the aborted token; the first
  // reason is kept.
  void Abort(AbortReason reason) noexcept;
  // Fires the aborted token but leaves the transport open (to send a final answer politely).
  void SignalAborted(AbortReason reason) noexcept;

  // What the current phase's deadline means when it passes.
  void SetPhaseReason(AbortReason reason) noexcept { phase_reason_ = reason; }

  // The protocol now serving the connection; null before one does and after it has ended.
  void SetProtocol(ConnectionProtocol* protocol) noexcept { protocol_ = protocol; }
  bool ServerStopping() const noexcept { return registry_.Stopping(); }

  void OnServerStopping() noexcept override;
  void ForceClose() noexcept override;

 private:
  void OnDeadlinePassed(DeadlineKind kind) noexcept override;

  std::shared_ptr<ServerTransport> transport_;
  ConnectionRegistry& registry_;
  ConnectionSlot slot_;
  DeadlineWatchdog deadlines_;
  std::unique_ptr<async::CancellationSource> aborted_;
  ConnectionProtocol* protocol_ = nullptr;
  AbortReason reason_ = AbortReason::None;
  AbortReason phase_reason_ = AbortReason::HeadersTimeout;
};

}  // namespace tallwick::platform::http
