#include "platform/async/socket_readiness.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <type_traits>

namespace tallwick::platform::async {

namespace {

using Socket = boost::asio::ip::tcp::socket;

}  // namespace

std::optional<std::size_t> ReceiveNow(Socket& socket, std::span<char> buffer) {
  if (!socket.is_open()) throw boost::system::system_error(boost::asio::error::bad_descriptor);
  if (!MayBeReadable(socket)) return std::nullopt;
  for (;;) {
    const ssize_t received =
        ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received >= 0) {
      NoteRead(socket, static_cast<std::size_t>(received), buffer.size());
      return static_cast<std::size_t>(received);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      MarkReadDrained(socket);
      return std::nullopt;
    }
    throw boost::system::system_error(errno, boost::system::system_category());
  }
}

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_DISABLE_EPOLL)

namespace {

namespace detail = boost::asio::detail;
static_assert(std::is_same_v<detail::reactor, detail::epoll_reactor>,
              "Read readiness is shared with the epoll reactor only.");

using DescriptorState = std::remove_pointer_t<detail::epoll_reactor::per_descriptor_data>;
using SpeculativeFlags = bool[detail::epoll_reactor::max_ops];

// The reactor keeps its per-descriptor state to itself. An explicit instantiation may name a
// private member (its arguments are not access-checked); the friend it defines hands the member's
// address out.
template <typename Tag, typename Tag::Type Member>
struct ExposeMember {
  friend typename Tag::Type MemberOf(Tag) { return Member; }
};
// Per operation type: whether the reactor tries an operation at once.
struct TrySpeculativeTag {
  using Type = SpeculativeFlags DescriptorState::*;
  friend Type MemberOf(TrySpeculativeTag);
};
// The events the descriptor is registered for.
struct RegisteredEventsTag {
  using Type = std::uint32_t DescriptorState::*;
  friend Type MemberOf(RegisteredEventsTag);
};
struct ReactorTag {
  using Type = detail::epoll_reactor* DescriptorState::*;
  friend Type MemberOf(ReactorTag);
};
struct EpollDescriptorTag {
  using Type = int detail::epoll_reactor::*;
  friend Type MemberOf(EpollDescriptorTag);
};
// The events of the descriptor's last readiness report.
struct ReportedEventsTag {
  using Type = unsigned int detail::scheduler_operation::*;
  friend Type MemberOf(ReportedEventsTag);
};
// The link of an operation in a scheduler queue.
struct NextOperationTag {
  using Type = detail::scheduler_operation* detail::scheduler_operation::*;
  friend Type MemberOf(NextOperationTag);
};
template struct ExposeMember<TrySpeculativeTag, &DescriptorState::try_speculative_>;
template struct ExposeMember<NextOperationTag, &detail::scheduler_operation::next_>;
template struct ExposeMember<RegisteredEventsTag, &DescriptorState::registered_events_>;
template struct ExposeMember<ReactorTag, &DescriptorState::reactor_>;
template struct ExposeMember<EpollDescriptorTag, &detail::epoll_reactor::epoll_fd_>;
template struct ExposeMember<ReportedEventsTag, &detail::scheduler_operation::task_result_>;

// A socket's implementation is protected in basic_socket; a derived type may name it.
struct SocketAccess : Socket {
  static DescriptorState* StateOf(Socket& socket) noexcept {
    return (socket.*&SocketAccess::impl_).get_implementation().reactor_data_;
  }
};

constexpr std::uint32_t kStreamEnded = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

bool& ReadFlag(DescriptorState& state) noexcept {
  return (state.*MemberOf(TrySpeculativeTag{}))[detail::epoll_reactor::read_op];
}

detail::scheduler_operation& AsOperation(DescriptorState& state) noexcept {
  // The state derives from the operation privately; only a C-style cast names that base.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
  return *(detail::scheduler_operation*)&state;
#pragma GCC diagnostic pop
}

// The events of the descriptor's last readiness report. The reactor sets them when it takes a
// report for a descriptor that waits for no earlier report to be handled, and adds to them
// otherwise.
unsigned int& ReportedEvents(DescriptorState& state) noexcept {
  return AsOperation(state).*MemberOf(ReportedEventsTag{});
}

// The note a reactor read leaves: a bit no report carries (EPOLLET only ever goes in).
constexpr std::uint32_t kReadByReactor = EPOLLET;

// Whether the descriptor waits in the scheduler's queue for a report to be handled. Outside the
// reactor's own run every queued descriptor has a successor: at least the reactor's task, which
// goes in behind the reports it took.
bool ReportPending(DescriptorState& state) noexcept {
  return AsOperation(state).*MemberOf(NextOperationTag{}) != nullptr;
}

// Whether the peer's end of the stream (or an error) is known to be waiting behind the bytes
// read: a short read does not reach it, and no readiness event announces it again.
bool StreamEnded(DescriptorState& state) noexcept {
  return (ReportedEvents(state) & kStreamEnded) != 0;
}

// The reactor registers sockets without EPOLLRDHUP; a socket whose reads are tracked gets it
// once, so a report shows when the peer's end of the stream has arrived. Re-arming reports
// what is pending now, so nothing that came before is lost; the flags left from an earlier user
// of the pooled state go.
bool WatchStreamEnd(Socket& socket, DescriptorState& state) noexcept {
  std::uint32_t& registered = state.*MemberOf(RegisteredEventsTag{});
  if ((registered & EPOLLRDHUP) != 0) return true;
  if (registered == 0) return false;
  epoll_event event{};
  event.events = registered | EPOLLRDHUP;
  event.data.ptr = &state;
  const int epoll = (state.*MemberOf(ReactorTag{}))->*MemberOf(EpollDescriptorTag{});
  if (::epoll_ctl(epoll, EPOLL_CTL_MOD, socket.native_handle(), &event) != 0) return false;
  registered = event.events;
  ReportedEvents(state) &= ~kStreamEnded;
  return true;
}

}  // namespace

bool MayBeReadable(Socket& socket) noexcept {
  DescriptorState* state = SocketAccess::StateOf(socket);
  return state == nullptr || ReadFlag(*state) || StreamEnded(*state);
}

void MarkReadDrained(Socket& socket) noexcept {
  DescriptorState* state = SocketAccess::StateOf(socket);
  if (state == nullptr || !WatchStreamEnd(socket, *state) || StreamEnded(*state)) return;
  ReadFlag(*state) = false;
}

void MarkMayBeReadable(Socket& socket) noexcept {
  if (DescriptorState* state = SocketAccess::StateOf(socket)) ReadFlag(*state) = true;
}

ReactorReceiveBuffer::const_iterator ReactorReceiveBuffer::begin() const noexcept {
  // A report waiting to be handled would add to the events instead of replacing them and so
  // keep the note: none is left then, and the read marks nothing.
  if (DescriptorState* state = SocketAccess::StateOf(*socket_)) {
    if (ReportPending(*state)) {
      ReportedEvents(*state) &= ~kReadByReactor;
    } else {
      ReportedEvents(*state) |= kReadByReactor;
    }
  }
  return &buffer_;
}

void NoteReactorRead(Socket& socket, std::size_t received, std::size_t requested) noexcept {
  DescriptorState* state = SocketAccess::StateOf(socket);
  if (state == nullptr) return;
  const bool no_report_since = (ReportedEvents(*state) & kReadByReactor) != 0;
  ReportedEvents(*state) &= ~kReadByReactor;
  if (no_report_since) NoteRead(socket, received, requested);
}

#else

// Another reactor: every read may find bytes, and reads try at once.
bool MayBeReadable(Socket&) noexcept {
  return true;
}

void MarkReadDrained(Socket&) noexcept {}

void MarkMayBeReadable(Socket&) noexcept {}

ReactorReceiveBuffer::const_iterator ReactorReceiveBuffer::begin() const noexcept {
  return &buffer_;
}

void NoteReactorRead(Socket&, std::size_t, std::size_t) noexcept {}

#endif

}  // namespace tallwick::platform::async
