#include "platform/http/transport/tls/tls_transport.h"

#include <openssl/err.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

#include "platform/crypto/openssl_error.h"
#include "platform/http/transport/tcp_transport.h"  // ResetSocket
#include "platform/http/transport/tls/socket_bio.h"

namespace tallwick::platform::http::tls {

namespace asio = boost::asio;

namespace {

// Small buffers are joined into one record (one record and one send for headers and a small
// body); the join buffer is per thread because it is only used between two suspensions.
constexpr std::size_t kRecordSize = 16 * 1024;

std::size_t Gather(ConstBufferSpan buffers, char* out) noexcept {
  std::size_t size = 0;
  for (const auto& buffer : buffers) {
    const std::size_t take = std::min(buffer.size(), kRecordSize - size);
    std::memcpy(out + size, buffer.data(), take);
    size += take;
    if (size == kRecordSize) break;
  }
  return size;
}

[[noreturn]] void ThrowSslError(int ssl_error, int saved_errno, const char* what) {
  std::string reason = crypto::TakeOpenSslErrors();
  if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) {
    throw boost::system::system_error(saved_errno, boost::system::system_category(), what);
  }
  if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) {
    throw boost::system::system_error(asio::error::connection_reset, what);
  }
  if (reason.empty()) reason = "TLS protocol error";
  throw boost::system::system_error(
      boost::system::errc::make_error_code(boost::system::errc::protocol_error),
      std::string(what) + ": " + reason);
}

}  // namespace

// Shared with the pending watch operation, which may complete after the watch was stopped.
struct TlsTransport::Watch {
  asio::cancellation_signal signal;
  TlsTransport* owner = nullptr;
  PeerCloseListener* listener = nullptr;
  std::uint64_t generation = 0;
  char byte = 0;
};

TlsTransport::TlsTransport(asio::ip::tcp::socket socket, const TlsServerContext& context)
    : socket_(std::move(socket)), ssl_(context.NewSsl()) {
  handshake_.selector = &context.Selector();
  handshake_.http2_enabled = context.Http2Enabled();
  Attach();
  SSL_set_accept_state(ssl_.get());
}

TlsTransport::TlsTransport(asio::ip::tcp::socket socket, const TlsClientContext& context,
                           const TlsConnectOptions& connect)
    : socket_(std::move(socket)), ssl_(context.NewSsl(connect)) {
  handshake_.sni = connect.host;
  Attach();
  SSL_set_connect_state(ssl_.get());
}

void TlsTransport::Attach() {
  crypto::BioPtr bio = NewSocketBio(bio_source_);
  BIO* raw = bio.release();
  SSL_set_bio(ssl_.get(), raw, raw);  // the SSL owns the BIO from here
  AttachHandshakeState(ssl_.get(), &handshake_);
}

TlsTransport::~TlsTransport() {
  StopWatching();
}

asio::awaitable<void> TlsTransport::HandshakeAsync() {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_.get());
    if (result == 1) break;
    const int error = SSL_get_error(ssl_.get(), result);
    const int saved_errno = errno;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      co_await WaitSocketAsync(error);
      continue;
    }
    failure_ = handshake_.certificate_rejected ? TlsHandshakeFailure::CertificateRejected
               : ERR_GET_REASON(ERR_peek_error()) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL
                   ? TlsHandshakeFailure::NoApplicationProtocol
                   : TlsHandshakeFailure::Other;
    ThrowSslError(error, saved_errno, "TLS handshake failed");
  }
  // The selection's references are only needed while the handshake runs.
  handshake_.certificate.reset();
  handshake_.alpn.reset();
}

std::string TlsTransport::NegotiatedAlpn() const {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_.get(), &protocol, &length);
  return protocol == nullptr ? std::string()
                             : std::string(reinterpret_cast<const char*>(protocol), length);
}

std::string TlsTransport::ProtocolName() const {
  switch (SSL_version(ssl_.get())) {
    case TLS1_3_VERSION:
      return "Tls13";
    case TLS1_2_VERSION:
      return "Tls12";
    default:
      return SSL_get_version(ssl_.get());
  }
}

asio::any_io_executor TlsTransport::Executor() const {
  return const_cast<asio::ip::tcp::socket&>(socket_).get_executor();
}

asio::awaitable<void> TlsTransport::WaitSocketAsync(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_WRITE) {
    co_await socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
  } else {
    // A readiness wait: Asio re-arms the descriptor for it (one epoll_ctl, which also reports
    // bytes already there), where a one-byte peek would cost a read that finds nothing now and
    // another once bytes arrive.
    co_await socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  }
  // Errors show in the next OpenSSL call, which uses the socket itself.
}

std::optional<std::size_t> TlsTransport::TryReadSome(std::span<char> buffer) {
  ERR_clear_error();
  std::size_t read = 0;
  const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &read);
  read_blocked_ = false;
  if (result == 1) return read;
  const int error = SSL_get_error(ssl_.get(), result);
  const int saved_errno = errno;
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    read_wants_ = error;
    read_blocked_ = true;
    return std::nullopt;
  }
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  if (error == SSL_ERROR_SYSCALL && saved_errno == 0) {
    crypto::ClearOpenSslErrors();
    return 0;
  }
  ThrowSslError(error, saved_errno, "TLS read failed");
}

bool TlsTransport::HasBufferedInput() const noexcept {
  return !idle_.Empty() || SSL_pending(ssl_.get()) > 0 || SSL_has_pending(ssl_.get()) == 1;
}

bool TlsTransport::HasUnreadRecords() noexcept {
  if (!HasBufferedInput()) return false;
  ERR_clear_error();
  char byte = 0;
  std::size_t peeked = 0;
  const int result = SSL_peek_ex(ssl_.get(), &byte, 1, &peeked);
  const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
  crypto::ClearOpenSslErrors();
  return error != SSL_ERROR_WANT_READ || HasBufferedInput();
}

asio::awaitable<void> TlsTransport::WaitReadableAsync() {
  if (!idle_.Empty() || SSL_pending(ssl_.get()) > 0) co_return;
  // Unprocessed bytes make a read possible without the socket only while OpenSSL has not asked
  // for more: after a read that would block they are the start of a record whose rest is still
  // to come, and only the socket can bring it. Returning at once then would have the caller try
  // again and again without ever letting the reactor run.
  if (!read_blocked_ && SSL_has_pending(ssl_.get()) == 1) co_return;
  co_await WaitSocketAsync(read_wants_);
  read_wants_ = SSL_ERROR_WANT_READ;
}

std::size_t TlsTransport::TryWriteSome(ConstBufferSpan buffers) {
  static thread_local std::array<char, kRecordSize> joined;
  std::size_t first = 0;
  while (first < buffers.size() && buffers[first].empty())
    ++first;
  if (first == buffers.size()) return 0;
  const ConstBufferSpan rest = buffers.subspan(first);
  // Several small buffers become one record. A retry after a wait passes the same bytes again,
  // as OpenSSL requires: they are joined anew from the caller's unchanged buffers.
  const char* data = rest.front().data();
  std::size_t size = rest.front().size();
  if (size < kRecordSize && rest.size() > 1) {
    size = Gather(rest, joined.data());
    data = joined.data();
  }
  ERR_clear_error();
  std::size_t written = 0;
  const int result = SSL_write_ex(ssl_.get(), data, size, &written);
  if (result == 1) return written;
  const int error = SSL_get_error(ssl_.get(), result);
  const int saved_errno = errno;
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    write_wants_ = error;
    return 0;
  }
  ThrowSslError(error, saved_errno, "TLS write failed");
}

asio::awaitable<void> TlsTransport::WaitWritableAsync() {
  co_await WaitSocketAsync(write_wants_);
  write_wants_ = SSL_ERROR_WANT_WRITE;
}

asio::awaitable<void> TlsTransport::ShutdownSendAsync() {
  // close_notify, then the TCP FIN; a peer that cannot take them is not waited for long.
  for (int attempt = 0; attempt < 4 && socket_.is_open(); ++attempt) {
    ERR_clear_error();
    const int result = SSL_shutdown(ssl_.get());
    if (result >= 0) break;
    const int error = SSL_get_error(ssl_.get(), result);
    if (error != SSL_ERROR_WANT_WRITE) break;
    co_await WaitSocketAsync(error);
  }
  crypto::ClearOpenSslErrors();
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void TlsTransport::WatchPeerClose(PeerCloseListener& listener) {
  if (!watch_) {
    watch_ = std::make_shared<Watch>();
    watch_->owner = this;
  }
  watch_->listener = &listener;
  StartWatch();
}

void TlsTransport::StartWatch() {
  const std::uint64_t generation = ++watch_->generation;
  socket_.async_receive(
      asio::buffer(&watch_->byte, 1), asio::socket_base::message_peek,
      asio::bind_cancellation_slot(
          watch_->signal.slot(),
          [watch = watch_, generation](boost::system::error_code error, std::size_t received) {
            if (watch->generation != generation || watch->listener == nullptr) return;
            if (error == asio::error::operation_aborted) {
              watch->listener = nullptr;
              return;
            }
            if (!error && received > 0) {
              // Bytes arrived: application data, or a close_notify alert. Let OpenSSL look.
              SSL* ssl = watch->owner->ssl_.get();
              ERR_clear_error();
              char byte = 0;
              std::size_t peeked = 0;
              const int result = SSL_peek_ex(ssl, &byte, 1, &peeked);
              const int ssl_error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
              crypto::ClearOpenSslErrors();
              if (ssl_error == SSL_ERROR_WANT_READ) {  // a partial record: keep watching
                watch->owner->StartWatch();
                return;
              }
              if (ssl_error == SSL_ERROR_NONE || ssl_error == SSL_ERROR_WANT_WRITE) {
                watch->listener = nullptr;
                return;
              }
            }
            PeerCloseListener* target = watch->listener;
            watch->listener = nullptr;
            target->OnPeerClosed();
          }));
}

void TlsTransport::StopWatching() noexcept {
  if (!watch_ || watch_->listener == nullptr) return;
  watch_->listener = nullptr;
  watch_->signal.emit(asio::cancellation_type::terminal);
}

void TlsTransport::Close() noexcept {
  StopWatching();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void TlsTransport::CloseGracefully() noexcept {
  if (socket_.is_open()) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // close_notify if the socket takes it now
    crypto::ClearOpenSslErrors();
  }
  Close();
}

void TlsTransport::Reset() noexcept {
  StopWatching();
  ResetSocket(socket_);
}

bool TlsTransport::IsOpen() const noexcept {
  return socket_.is_open();
}

}  // namespace tallwick::platform::http::tls
