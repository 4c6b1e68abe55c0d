#include "platform/logging/log_output.h"

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace tallwick::platform::logging {
namespace {

constexpr std::size_t kMaxPiecesPerCall = 1024;  // IOV_MAX on Linux

}  // namespace

void FdLogOutput::Write(std::span<const std::string_view> pieces) {
  std::array<iovec, kMaxPiecesPerCall> vectors;
  while (!pieces.empty()) {
    const std::size_t count = std::min(pieces.size(), vectors.size());
    for (std::size_t i = 0; i < count; ++i) {
      // writev does not write through iov_base; the cast only satisfies its signature.
      vectors[i] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};
    }
    pieces = pieces.subspan(count);
    iovec* next = vectors.data();
    std::size_t left = count;
    while (left > 0) {
      const ssize_t written = ::writev(fd_, next, static_cast<int>(left));
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // A non-blocking descriptor: wait until it takes more.
          pollfd pfd{fd_, POLLOUT, 0};
          if (::poll(&pfd, 1, 1000) > 0) continue;
        }
        return;
      }
      // Skip what was written, possibly ending inside a piece.
      auto done = static_cast<std::size_t>(written);
      while (left > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
  }
}

}  // namespace tallwick::platform::logging
