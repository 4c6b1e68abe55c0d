#pragma once

// The HTTP/1.1 steps of one exchange on a connection: send the request, read the response head
// (skipping 1xx answers), read the body part by part, and hand a connection whose response
// ended cleanly back to the pool. Internal to the client.

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>

#include "platform/http/client/response_state.h"

namespace tallwick::platform::http::client {

// Writes `head` (request line and header fields, ending in an empty line), then the body: as it
// is when it has a length, chunked otherwise.
boost::asio::awaitable<void> WriteRequestAsync(ByteTransport& transport, const std::string& head,
                                               HttpBodySource* body);

// Reads up to the final response head and fills the state's status, reason and headers.
// Throws HttpRequestError.
boost::asio::awaitable<void> ReadResponseHeadAsync(HttpResponse::State& state);

// Reads the next part of the body; 0 at its end, when trailers are filled in and a reusable
// connection is returned to the pool. Throws HttpRequestError.
boost::asio::awaitable<std::size_t> ReadResponseBodyAsync(HttpResponse::State& state,
                                                          std::span<char> buffer);

}  // namespace tallwick::platform::http::client
