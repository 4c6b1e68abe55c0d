#include "platform/http/server/nonblocking_accept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace tallwick::platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A socket whose descriptor was made non-blocking at accept: Asio's record of the descriptor's
// mode is set to match, which its public interface only does with an ioctl.
class AcceptedSocket : public tcp::socket {
 public:
  using tcp::socket::socket;

  void AssumeNonBlocking() {
    impl_.get_implementation().state_ |= asio::detail::socket_ops::internal_non_blocking;
  }
};

}  // namespace

std::optional<tcp::socket> AcceptNonBlocking(tcp::acceptor& listener, const tcp& protocol,
                                             tcp::endpoint& peer,
                                             boost::system::error_code& error) {
  for (;;) {
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    const int descriptor =
        ::accept4(listener.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0) {
      // A connection that went away before it was taken, or an interrupted call: the next one.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      error.assign(errno == EWOULDBLOCK ? EAGAIN : errno, asio::error::get_system_category());
      return std::nullopt;
    }
    peer.resize(length);
    AcceptedSocket socket(listener.get_executor());
    socket.assign(protocol, descriptor, error);
    if (error) {
      ::close(descriptor);
      return std::nullopt;
    }
    socket.AssumeNonBlocking();
    error.clear();
    return tcp::socket(std::move(socket));
  }
}

}  // namespace tallwick::platform::http
