#pragma once

// A BIO over a connection's socket: recv to read, send with MSG_NOSIGNAL to write, so a peer that
// went away never raises SIGPIPE. It looks the descriptor up on every call: once the socket is
// closed the BIO fails with EBADF instead of touching a descriptor number that may be reused.

#include <openssl/bio.h>

#include <boost/asio/ip/tcp.hpp>

#include "platform/crypto/openssl_util.h"
#include "platform/http/transport/server_transport.h"

namespace tallwick::platform::http::tls {

// What the BIO reads from: the idle input first, then the socket. Both must outlive the BIO.
struct SocketBioSource {
  boost::asio::ip::tcp::socket& socket;
  IdleInput& idle;
};

// A new BIO over `source`. Throws CryptoError.
crypto::BioPtr NewSocketBio(SocketBioSource& source);

}  // namespace tallwick::platform::http::tls
