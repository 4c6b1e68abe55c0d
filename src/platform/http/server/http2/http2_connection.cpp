#include "platform/http/server/http2/http2_connection.h"

#include "platform/http/server/http2/server_session.h"

namespace tallwick::platform::http::http2 {

boost::asio::awaitable<void> ServeHttp2Async(std::shared_ptr<ByteTransport> transport,
                                             ConnectionInfo info,
                                             const ServerConnectionContext& server) {
  ServerSession session(std::move(transport), std::move(info), server);
  co_await session.RunAsync();
}

}  // namespace tallwick::platform::http::http2
