#pragma once

// What a response keeps while its body is read: the connection, Beast's parser and the bytes read
// ahead. Internal to the client; includes Beast.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/http/client/http_client.h"
#include "platform/http/client/upstream_connection.h"

namespace tallwick::platform::http::client {

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

struct HttpResponse::State {
  UpstreamAddress address;
  std::unique_ptr<UpstreamConnection> connection;
  async::CancellationToken cancellation;
  std::optional<std::chrono::milliseconds> activity_timeout;
  bool head_request = false;
  // The request asked the server to close the connection.
  bool request_closes = false;

  std::optional<ResponseParser> parser;
  boost::beast::flat_buffer read_ahead;
  std::size_t head_field_count = 0;
  bool body_done = false;

  int status = 0;
  int version = 11;
  std::string reason;
  HeaderList headers;
  HeaderList trailers;
  std::string alpn;
};

}  // namespace tallwick::platform::http::client
