#pragma once

// The raw stream of an HTTP/1.1 connection after 101 Switching Protocols. Bytes the client sent
// right behind its upgrade request come first. It shares the connection (socket, place in the
// connection limits), so the connection lives until both the server and the stream let go, and
// it holds a place in the upgraded-connection limit for as long as it lives.

#include <memory>
#include <string>

#include "platform/http/server/connection_core.h"
#include "platform/http/transport/byte_transport.h"

namespace tallwick::platform::http::http1 {

class UpgradedServerStream final : public ByteTransport {
 public:
  UpgradedServerStream(std::shared_ptr<ConnectionCore> core, std::string early_data,
                       ConnectionSlot slot);
  ~UpgradedServerStream() override;

  boost::asio::any_io_executor Executor() const override;
  boost::asio::awaitable<std::size_t> ReadSomeAsync(std::span<char> buffer) override;
  boost::asio::awaitable<void> WriteAsync(std::span<const char> data) override;
  boost::asio::awaitable<void> ShutdownSendAsync() override;
  void Close() noexcept override;

 private:
  std::shared_ptr<ConnectionCore> core_;
  std::string early_data_;
  std::size_t early_offset_ = 0;
  ConnectionSlot slot_;
};

}  // namespace tallwick::platform::http::http1
