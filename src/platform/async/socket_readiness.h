#pragma once

// Read readiness of a socket as the I/O thread's reactor tracks it, shared with reads the caller
// makes itself (non-blocking system calls outside the reactor).
//
// The reactor watches every socket edge-triggered and keeps, per socket, whether a read may find
// bytes: set by every readiness event, it makes the reactor try a read operation at once, and wait
// for the next event only when that attempt finds nothing. Left alone, a read that follows a short
// read would try first and fail (EAGAIN). A caller that read less than it asked for knows the
// socket is drained: it says so, and the next read operation waits for the next event without
// trying; bytes arriving after the short read raise that event. So a read that returns nothing
// costs no system call, and neither does the start of the wait that follows it.
//
// The peer's end of the stream can sit behind the bytes of a short read without a later event to
// announce it. So a socket marked drained is watched for it (EPOLLRDHUP, added to its registration
// once, one epoll_ctl per connection), and once a report showed it, or an error, reads try again.
//
// Only the socket's own I/O thread may call these. MarkReadDrained and NoteRead belong right after
// a read the caller made itself: the completion of a reactor operation may run after the reactor
// took further reports of the socket, so a short read seen there says nothing about the socket
// now, unless the read went into a ReactorReceiveBuffer and NoteReactorRead judges it.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <span>

namespace tallwick::platform::async {

// Whether a read of `socket` may find bytes: false only after MarkReadDrained with no readiness
// event since.
bool MayBeReadable(boost::asio::ip::tcp::socket& socket) noexcept;

// Tells the reactor that a read of `socket` found nothing (EAGAIN) or less than it asked for.
void MarkReadDrained(boost::asio::ip::tcp::socket& socket) noexcept;

// Makes the next read operation of `socket` try at once: after an operation saw the end of the
// stream or an error, which raise no further readiness event.
void MarkMayBeReadable(boost::asio::ip::tcp::socket& socket) noexcept;

// A read of `requested` bytes returned `received` (0 means the end of the stream, not drained):
// marks the socket drained when the read was short.
inline void NoteRead(boost::asio::ip::tcp::socket& socket, std::size_t received,
                     std::size_t requested) noexcept {
  if (received > 0 && received < requested) MarkReadDrained(socket);
}

// A receive buffer for a reactor operation of `socket` (async_receive, async_read_some). The
// completion of such an operation may run after the reactor took further readiness reports of
// the socket, so its short read alone says nothing about the socket now. With this buffer the
// reactor's read leaves a note on the socket that the next readiness report it takes wipes out;
// NoteReactorRead, called first thing in the completion, marks the socket drained after a short
// read only while the note is still there.
class ReactorReceiveBuffer {
 public:
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;

  ReactorReceiveBuffer(boost::asio::ip::tcp::socket& socket, std::span<char> buffer) noexcept
      : socket_(&socket), buffer_(buffer.data(), buffer.size()) {}

  // The reactor walks the buffers right before it reads: that is when the note is left.
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept { return &buffer_ + 1; }

 private:
  boost::asio::ip::tcp::socket* socket_;
  boost::asio::mutable_buffer buffer_;
};

// A reactor operation that used a ReactorReceiveBuffer of `requested` bytes read `received`:
// marks the socket drained when the read was short and no readiness report came since.
void NoteReactorRead(boost::asio::ip::tcp::socket& socket, std::size_t received,
                     std::size_t requested) noexcept;

// Reads what `socket` holds without waiting, tracking its readiness: the bytes read (at least
// one), 0 at the end of the stream, or nullopt when it is drained (without a system call when it
// was known to be). Throws boost::system::system_error (bad_descriptor when closed).
std::optional<std::size_t> ReceiveNow(boost::asio::ip::tcp::socket& socket, std::span<char> buffer);

}  // namespace tallwick::platform::async
