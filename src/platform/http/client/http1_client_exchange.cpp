#include "platform/http/client/http1_client_exchange.h"

#include <array>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <limits>
#include <vector>

#include "platform/http/client/connection_pool.h"

namespace tallwick::platform::http::client {
namespace {

namespace beast = boost::beast;
using Kind = HttpRequestErrorKind;

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;
// Room before a chunk's data for its size line ("ffffffffffffffff\r\n") and after it for "\r\n".
constexpr std::size_t kChunkPrefix = 18;
constexpr std::size_t kChunkSuffix = 2;

HttpRequestError ResetError(const std::string& what) {
  return HttpRequestError(Kind::ConnectionReset, what);
}

// Transport errors other than cancellation become a connection reset.
template <typename T>
boost::asio::awaitable<T> TransportStepAsync(boost::asio::awaitable<T> step) {
  try {
    co_return co_await std::move(step);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    throw ResetError(std::string("The connection failed: ") + e.what());
  }
}

void EmplaceParser(HttpResponse::State& state) {
  state.parser.emplace();
  state.parser->header_limit(kHeaderLimit);
  state.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (state.head_request) state.parser->skip(true);
}

// Reads more bytes into the read-ahead buffer; false when the peer closed.
boost::asio::awaitable<bool> FillAsync(HttpResponse::State& state) {
  const auto space = state.read_ahead.prepare(kReadSize);
  const std::size_t n = co_await TransportStepAsync(state.connection->transport->ReadSomeAsync(
      std::span<char>(static_cast<char*>(space.data()), space.size())));
  state.read_ahead.commit(n);
  co_return n > 0;
}

void Finish(HttpResponse::State& state) {
  state.body_done = true;
  const auto& message = state.parser->get();
  std::size_t index = 0;
  for (const auto& field : message) {
    if (index++ < state.head_field_count) continue;
    state.trailers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  const bool reusable = state.version == 11 && state.parser->keep_alive() &&
                        !state.parser->need_eof() && !state.request_closes &&
                        state.read_ahead.size() == 0 && state.status != 101;
  if (reusable && state.connection) {
    auto handler = state.connection->handler;
    ConnectionPool::For(state.connection->transport->Executor())
        .Return(state.address, *handler, std::move(state.connection));
  }
  state.connection.reset();
}

}  // namespace

boost::asio::awaitable<void> WriteRequestAsync(ByteTransport& transport, const std::string& head,
                                               HttpBodySource* body) {
  co_await TransportStepAsync(transport.WriteAsync(head));
  if (body == nullptr) co_return;
  std::vector<char> buffer(kChunkPrefix + kChunkSize + kChunkSuffix);
  const std::optional<std::uint64_t> length = body->Length();
  std::uint64_t sent = 0;
  for (;;) {
    const std::span<char> data(buffer.data() + kChunkPrefix, kChunkSize);
    const std::size_t n = co_await body->ReadAsync(data);
    if (length) {
      if (n == 0) break;
      sent += n;
      if (sent > *length)
        throw InvalidOperationError("The request body is longer than its length.");
      co_await TransportStepAsync(transport.WriteAsync(data.first(n)));
      continue;
    }
    if (n == 0) {
      co_await TransportStepAsync(transport.WriteAsync(std::string_view("0\r\n\r\n")));
      co_return;
    }
    std::array<char, kChunkPrefix + 1> size_line{};
    const int written = std::snprintf(size_line.data(), size_line.size(), "%zx\r\n", n);
    const std::size_t prefix = static_cast<std::size_t>(written);
    char* start = data.data() - prefix;
    std::copy_n(size_line.data(), prefix, start);
    data[n] = '\r';
    data[n + 1] = '\n';
    co_await TransportStepAsync(transport.WriteAsync(std::span<const char>(start, prefix + n + 2)));
  }
  if (length && sent != *length) {
    throw InvalidOperationError("The request body is shorter than its length.");
  }
}

boost::asio::awaitable<void> ReadResponseHeadAsync(HttpResponse::State& state) {
  EmplaceParser(state);
  for (;;) {
    ResponseParser& parser = *state.parser;
    while (!parser.is_header_done()) {
      if (state.read_ahead.size() > 0) {
        beast::error_code error;
        const std::size_t n = parser.put(state.read_ahead.data(), error);
        state.read_ahead.consume(n);
        if (!error && n > 0) continue;
        if (error && error != beast::http::error::need_more) {
          throw HttpRequestError(Kind::MalformedResponse,
                                 "The response head is malformed: " + error.message());
        }
      }
      if (!co_await FillAsync(state)) {
        if (parser.got_some() || state.read_ahead.size() > 0) {
          throw HttpRequestError(Kind::MalformedResponse,
                                 "The connection closed in the middle of the response head.");
        }
        throw ResetError("The server closed the connection without answering.");
      }
    }
    const auto& message = parser.get();
    const int status = static_cast<int>(message.result_int());
    if (status >= 100 && status < 200 && status != 101) {
      EmplaceParser(state);  // an interim answer (100 Continue, 103 Early Hints): the next one
      continue;
    }
    state.status = status;
    state.version = static_cast<int>(message.version());
    state.reason = std::string(message.reason());
    for (const auto& field : message) {
      state.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    state.head_field_count = state.headers.size();
    if (parser.is_done()) Finish(state);
    co_return;
  }
}

boost::asio::awaitable<std::size_t> ReadResponseBodyAsync(HttpResponse::State& state,
                                                          std::span<char> buffer) {
  if (state.body_done || buffer.empty()) co_return 0;
  ResponseParser& parser = *state.parser;
  for (;;) {
    if (parser.is_done()) {
      Finish(state);
      co_return 0;
    }
    if (state.read_ahead.size() > 0) {
      auto& body = parser.get().body();
      body.data = buffer.data();
      body.size = buffer.size();
      beast::error_code error;
      const std::size_t n = parser.put(state.read_ahead.data(), error);
      state.read_ahead.consume(n);
      const std::size_t written = buffer.size() - body.size;
      if (error == beast::http::error::need_buffer) error = {};
      if (error && error != beast::http::error::need_more) {
        throw HttpRequestError(Kind::MalformedResponse,
                               "The response body is malformed: " + error.message());
      }
      if (parser.is_done()) Finish(state);
      if (written > 0) co_return written;
      if (state.body_done) co_return 0;
      if (!error && n > 0) continue;
    }
    if (!co_await FillAsync(state)) {
      beast::error_code error;
      parser.put_eof(error);
      if (error) throw ResetError("The connection closed before the response body ended.");
      Finish(state);
      co_return 0;
    }
  }
}

}  // namespace tallwick::platform::http::client
