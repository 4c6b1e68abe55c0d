/*
 * Reads drain early_data_ before reaching the shared transport; writes, send shutdown and the
 * executor go straight to the core's transport.
 */
#include "platform/http/server/http1/upgraded_server_stream.h"

#include <algorithm>
#include <cstring>

namespace tallwick::platform::http::http1 {

UpgradedServerStream::UpgradedServerStream(std::shared_ptr<ConnectionCore> core,
                                           std::string early_data, ConnectionSlot slot)
    : core_(std::move(core)), early_data_(std::move(early_data)), slot_(std::move(slot)) {}

UpgradedServerStream::~UpgradedServerStream() = default;

boost::asio::any_io_executor UpgradedServerStream::Executor() const {
  return core_->Transport().Executor();
}

boost::asio::awaitable<std::size_t> UpgradedServerStream::ReadSomeAsync(std::span<char> buffer) {
  // For example, 10 early bytes read into 4-byte buffers give reads of 4, 4 and 2, and only then
  // reach the transport.
  if (early_offset_ < early_data_.size()) {
    const std::size_t count = std::min(buffer.size(), early_data_.size() - early_offset_);
    std::memcpy(buffer.data(), early_data_.data() + early_offset_, count);
    early_offset_ += count;
    if (early_offset_ == early_data_.size()) {
      // Swapping with an empty string frees the early bytes' storage, and the reset offset keeps
      // the check above false from then on.
      std::string().swap(early_data_);
      early_offset_ = 0;
    }
    co_return count;
  }
  co_return co_await core_->Transport().ReadSomeAsync(buffer);
}

boost::asio::awaitable<void> UpgradedServerStream::WriteAsync(std::span<const char> data) {
  co_await core_->Transport().WriteAsync(data);
}

boost::asio::awaitable<void> UpgradedServerStream::ShutdownSendAsync() {
  co_await core_->Transport().ShutdownSendAsync();
}

void UpgradedServerStream::Close() noexcept {
  // Aborts the whole shared core rather than just this stream.
  core_->Abort(AbortReason::Application);
}

}  // namespace tallwick::platform::http::http1
