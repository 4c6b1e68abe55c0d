#pragma once

// A BIO over a connection's socket: recv to read, send with MSG_NOSIGNAL to write, so a peer that
// went away never raises SIGPIPE. It looks the descriptor up on every call: once the socket is
// closed the BIO fails with EBADF instead of touching a descriptor number that may be reused.

#include <openssl/bio.h>

#include <boost/asio/ip/tcp.hpp>

#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::http::tls {

// A new BIO reading and writing `socket`, which must outlive it. Throws CryptoError.
crypto::BioPtr NewSocketBio(boost::asio::ip::tcp::socket& socket);

}  // namespace tallwick::platform::http::tls
