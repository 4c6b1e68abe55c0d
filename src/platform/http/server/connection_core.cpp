/*
 * Holds what each accepted connection needs whatever protocol it speaks. It joins its thread's
 * registry when built, and leaves it and closes the transport when destroyed. Abort clears all
 * deadlines, resets the transport, then records the reason and cancels the aborted source; the
 * first reason recorded sticks. AbortedToken creates that source on first request and cancels it
 * at once if the connection was already aborted. A passed deadline goes to the protocol first,
 * then maps to a reason, with Phase using the reason from SetPhaseReason.
 */
#include "platform/http/server/connection_core.h"

#include <utility>

namespace tallwick::platform::http {

const char* Describe(AbortReason reason) noexcept {
  switch (reason) {
    case AbortReason::None:
      return "open";
    case AbortReason::PeerClosed:
      return "the peer closed the connection";
    case AbortReason::HandshakeTimeout:
      return "the TLS handshake timed out";
    case AbortReason::HeadersTimeout:
      return "the request headers timed out";
    case AbortReason::KeepAliveTimeout:
      return "the keep-alive time-out passed";
    case AbortReason::RequestBodyTooSlow:
      return "the request body arrived below the minimum data rate";
    case AbortReason::ResponseTooSlow:
      return "the response was read below the minimum data rate";
    case AbortReason::Application:
      return "the application aborted the request";
    case AbortReason::ServerStopped:
      return "the server stopped";
    case AbortReason::Failed:
      return "the connection failed";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

ConnectionCore::ConnectionCore(std::shared_ptr<ServerTransport> transport,
                               ConnectionRegistry& registry, DeadlineWheel& deadlines,
                               ConnectionSlot slot)
    : transport_(std::move(transport)),
      registry_(registry),
      slot_(std::move(slot)),
      deadlines_(deadlines, *this) {
  registry_.Add(*this);
}

ConnectionCore::~ConnectionCore() {
  registry_.Remove(*this);
  transport_->Close();
}

async::CancellationToken ConnectionCore::AbortedToken() {
  if (!aborted_) {
    aborted_ = std::make_unique<async::CancellationSource>();
    // A token asked for after the abort must still come back cancelled.
    if (IsAborted()) aborted_->Cancel();
  }
  return aborted_->Token();
}

void ConnectionCore::Abort(AbortReason reason) noexcept {
  deadlines_.ClearAll();
  transport_->Reset();
  SignalAborted(reason);
}

void ConnectionCore::SignalAborted(AbortReason reason) noexcept {
  // A later abort keeps the first reason: PeerClosed followed by Failed still reports PeerClosed.
  if (reason_ == AbortReason::None) reason_ = reason;
  if (aborted_) {
    try {
      aborted_->Cancel();
    } catch (...) {
      // A callback of the application threw; the connection is gone either way.
    }
  }
}

void ConnectionCore::OnServerStopping() noexcept {
  if (protocol_ != nullptr) protocol_->OnServerStopping();
}

void ConnectionCore::ForceClose() noexcept {
  Abort(AbortReason::ServerStopped);
}

void ConnectionCore::OnDeadlinePassed(DeadlineKind kind) noexcept {
  // A protocol returning true has handled the deadline itself, and no abort follows.
  if (protocol_ != nullptr && protocol_->OnDeadlinePassed(kind)) return;
  switch (kind) {
    case DeadlineKind::Phase:
      Abort(phase_reason_);
      break;
    case DeadlineKind::Read:
      Abort(AbortReason::RequestBodyTooSlow);
      break;
    case DeadlineKind::Write:
      Abort(AbortReason::ResponseTooSlow);
      break;
  }
}

}  // namespace tallwick::platform::http
