#pragma once

// The negotiation step of the hub protocol, without I/O: the URLs a client requests and the
// server's answer to POST ".../negotiate?negotiateVersion=1".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::platform::hub {

struct NegotiateResponse {
  std::optional<std::string> connection_id;
  // The id the transport sends ("id=..."): the connection token from negotiation version 1 on,
  // else the connection id.
  std::optional<std::string> connection_token;
  int negotiate_version = 0;
  // The transports the server offers, by name ("WebSockets", ...).
  std::vector<std::string> transports;
  // A redirect: where to negotiate next, and the token to send there.
  std::optional<std::string> url;
  std::optional<std::string> access_token;
  // The server refused the connection.
  std::optional<std::string> error;

  bool Offers(std::string_view transport) const;
};

// Parses the answer. Throws HubProtocolError (or json::JsonError) for an answer that is not an
// object or whose members have the wrong kind.
NegotiateResponse ParseNegotiateResponse(std::string_view body);

// "{url}/negotiate?negotiateVersion=1", keeping the URL's own query after the version.
std::string NegotiateUrl(std::string_view hub_url);
// The hub URL with "id=<token>" added to its query (the token percent-encoded).
std::string ConnectUrl(std::string_view hub_url, std::string_view connection_token);
// The ws/wss form of an http/https URL (for messages: the request itself goes over the HTTP
// client, which names the scheme http/https).
std::string WebSocketUrl(std::string_view http_url);

}  // namespace tallwick::platform::hub
