#include "platform/http/transport/tcp_transport.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

#include "platform/async/socket_readiness.h"

namespace tallwick::platform::http {

namespace asio = boost::asio;

// Shared with the pending watch operation, which may complete after the watch was stopped.
struct TcpTransport::Watch {
  asio::cancellation_signal signal;
  PeerCloseListener* listener = nullptr;
  std::uint64_t generation = 0;
  char byte = 0;
};

long SendSome(int descriptor, ConstBufferSpan buffers) noexcept {
  constexpr std::size_t kMaxBuffers = 16;
  iovec vectors[kMaxBuffers];
  std::size_t count = 0;
  for (const auto& buffer : buffers) {
    if (buffer.empty()) continue;
    if (count == kMaxBuffers) break;
    vectors[count].iov_base = const_cast<char*>(buffer.data());
    vectors[count].iov_len = buffer.size();
    ++count;
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

void ResetSocket(asio::ip::tcp::socket& socket) noexcept {
  if (!socket.is_open()) return;
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

TcpTransport::TcpTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

TcpTransport::~TcpTransport() {
  StopWatching();
}

asio::any_io_executor TcpTransport::Executor() const {
  // get_executor is not const in Asio, though it only reads.
  return const_cast<asio::ip::tcp::socket&>(socket_).get_executor();
}

std::optional<std::size_t> TcpTransport::TryReadSome(std::span<char> buffer) {
  if (!socket_.is_open()) throw boost::system::system_error(asio::error::bad_descriptor);
  if (!idle_.Empty()) return idle_.Take(buffer.data(), buffer.size());
  return async::ReceiveNow(socket_, buffer);
}

asio::awaitable<void> TcpTransport::WaitReadableAsync() {
  if (!idle_.Empty()) co_return;
  // A receive into the idle input. The socket is drained (the caller's read found nothing), so
  // the reactor starts it without a system call and reads once the next readiness event comes:
  // one system call per wait, where a readiness wait costs an epoll_ctl to re-arm the descriptor
  // and the read after it another.
  const std::span<char> space = idle_.Space();
  const auto [error, received] = co_await socket_.async_receive(
      async::ReactorReceiveBuffer(socket_, space), asio::as_tuple(asio::use_awaitable));
  if (!error && received > 0) {
    async::NoteReactorRead(socket_, received, space.size());
    idle_.Commit(received);
  } else if (error != asio::error::operation_aborted) {
    // The end of the stream or an error: the next read meets it again and reports it.
    async::MarkMayBeReadable(socket_);
  }
}

std::size_t TcpTransport::TryWriteSome(ConstBufferSpan buffers) {
  if (!socket_.is_open()) throw boost::system::system_error(asio::error::bad_descriptor);
  const long sent = SendSome(socket_.native_handle(), buffers);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  throw boost::system::system_error(errno, boost::system::system_category());
}

asio::awaitable<void> TcpTransport::WaitWritableAsync() {
  co_await socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> TcpTransport::ShutdownSendAsync() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  co_return;
}

void TcpTransport::WatchPeerClose(PeerCloseListener& listener) {
  if (!watch_) watch_ = std::make_shared<Watch>();
  watch_->listener = &listener;
  const std::uint64_t generation = ++watch_->generation;
  socket_.async_receive(
      asio::buffer(&watch_->byte, 1), asio::socket_base::message_peek,
      asio::bind_cancellation_slot(
          watch_->signal.slot(), [watch = watch_, generation, socket = &socket_](
                                     boost::system::error_code error, std::size_t received) {
            if (watch->generation != generation || watch->listener == nullptr) return;
            PeerCloseListener* target = watch->listener;
            watch->listener = nullptr;
            if (error == asio::error::operation_aborted) return;
            if (!error && received > 0) return;  // data: the peer is still there
            async::MarkMayBeReadable(*socket);   // a later read meets the end itself
            target->OnPeerClosed();
          }));
}

void TcpTransport::StopWatching() noexcept {
  if (!watch_ || watch_->listener == nullptr) return;
  watch_->listener = nullptr;
  watch_->signal.emit(asio::cancellation_type::terminal);
}

void TcpTransport::Close() noexcept {
  StopWatching();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void TcpTransport::CloseGracefully() noexcept {
  Close();
}

void TcpTransport::Reset() noexcept {
  StopWatching();
  ResetSocket(socket_);
}

bool TcpTransport::HasBufferedInput() const noexcept {
  return !idle_.Empty();
}

bool TcpTransport::IsOpen() const noexcept {
  return socket_.is_open();
}

}  // namespace tallwick::platform::http
