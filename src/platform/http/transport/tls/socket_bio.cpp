/*
 * Implements an OpenSSL source/sink BIO whose read and write callbacks go straight to a Boost.Asio
 * TCP socket's descriptor with non-blocking recv and send. The BIO's data pointer holds the
 * caller's SocketBioSource, and both callbacks find the socket through it, so a closed socket
 * yields EBADF. Reads drain the idle input first, then check the readiness tracking before calling
 * recv. A would-block result sets the BIO's retry flag, so OpenSSL reports WANT_READ or WANT_WRITE
 * to its caller. The method table is built once and shared by every BIO made here.
 */
#include "platform/http/transport/tls/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "platform/async/socket_readiness.h"
#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::http::tls {
namespace {

using Socket = boost::asio::ip::tcp::socket;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, crypto::FreeFn<BIO_meth_free>>;

SocketBioSource& SourceOf(BIO* bio) {
  return *static_cast<SocketBioSource*>(BIO_get_data(bio));
}

Socket& SocketOf(BIO* bio) {
  return SourceOf(bio).socket;
}

int Read(BIO* bio, char* out, int size) {
  // Clears the previous call's retry flag, so only this call's outcome decides whether OpenSSL
  // treats -1 as would-block or as a failure.
  BIO_clear_retry_flags(bio);
  IdleInput& idle = SourceOf(bio).idle;
  // Buffered idle bytes go out before the socket is touched, at most size of them per call.
  if (!idle.Empty()) return static_cast<int>(idle.Take(out, static_cast<std::size_t>(size)));
  Socket& socket = SocketOf(bio);
  if (!socket.is_open()) {
    errno = EBADF;
    return -1;
  }
  // Drained by an earlier read, with nothing arrived since: no system call to learn that again.
  if (!async::MayBeReadable(socket)) {
    BIO_set_retry_read(bio);
    errno = EAGAIN;
    return -1;
  }
  for (;;) {
    const ssize_t received =
        ::recv(socket.native_handle(), out, static_cast<std::size_t>(size), MSG_DONTWAIT);
    // Zero is the peer's orderly close and is passed up as is; the readiness tracking is told how
    // much came against how much was asked.
    if (received >= 0) {
      async::NoteRead(socket, static_cast<std::size_t>(received), static_cast<std::size_t>(size));
      return static_cast<int>(received);
    }
    // A signal interrupted recv before any data moved, so the call is simply repeated.
    if (errno == EINTR) continue;
    // Only would-block sets the retry flag; any other errno leaves it clear, so OpenSSL sees a
    // system-call error and the caller reads errno.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      async::MarkReadDrained(socket);
      BIO_set_retry_read(bio);
    }
    return -1;
  }
}

int Write(BIO* bio, const char* in, int size) {
  BIO_clear_retry_flags(bio);
  Socket& socket = SocketOf(bio);
  if (!socket.is_open()) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    const ssize_t sent = ::send(socket.native_handle(), in, static_cast<std::size_t>(size),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    // Same rule as Read: only would-block asks OpenSSL to retry, and other errors surface through
    // errno.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

long Control(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // Writes are never buffered here, so a flush has nothing to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int Create(BIO* bio) {
  // Marks the BIO ready at once; its data is attached afterwards by NewSocketBio.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // A function-local static: built on the first call, and if the initializer throws, the next call
  // tries again.
  static const BioMethodPtr method = [] {
    // BIO_get_new_index gives this method a type number of its own, combined with the source/sink
    // flag.
    BioMethodPtr m(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tallwick socket"));
    if (!m || BIO_meth_set_read(m.get(), &Read) != 1 || BIO_meth_set_write(m.get(), &Write) != 1 ||
        BIO_meth_set_ctrl(m.get(), &Control) != 1 || BIO_meth_set_create(m.get(), &Create) != 1) {
      crypto::ThrowCryptoError("Creating the socket BIO method failed");
    }
    return m;
  }();
  return method.get();
}

}  // namespace

crypto::BioPtr NewSocketBio(SocketBioSource& source) {
  crypto::BioPtr bio(BIO_new(SocketBioMethod()));
  if (!bio) crypto::ThrowCryptoError("Creating a socket BIO failed");
  // Only the address is stored and nothing frees it, so source must outlive the BIO.
  BIO_set_data(bio.get(), &source);
  return bio;
}

}  // namespace tallwick::platform::http::tls
