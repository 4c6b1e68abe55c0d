#pragma once

// Accepting without the system calls Asio's acceptor adds per connection: accept4 makes the
// socket non-blocking and close-on-exec in the same call (Asio's accept leaves it blocking and
// sets FIONBIO with an ioctl before the socket's first operation), and the socket is handed over
// marked non-blocking, so Asio issues no ioctl of its own.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

namespace tallwick::platform::http {

// Takes one pending connection from `listener` (non-blocking); nullopt with `error` set when there
// is none (would_block) or accepting failed. The peer's address goes into `peer`.
std::optional<boost::asio::ip::tcp::socket> AcceptNonBlocking(
    boost::asio::ip::tcp::acceptor& listener, const boost::asio::ip::tcp& protocol,
    boost::asio::ip::tcp::endpoint& peer, boost::system::error_code& error);

}  // namespace tallwick::platform::http
