/*
 * Reads the negotiation answer token by token, keeping the members the client uses and skipping
 * the rest, and builds the negotiate, connect and display URLs from the hub URL split at its
 * query.
 */
#include "platform/hub/negotiation.h"

#include "platform/core/text.h"
#include "platform/hub/hub_protocol.h"
#include "platform/json/json_reader.h"

namespace tallwick::platform::hub {

namespace {

using json::JsonReader;
using json::JsonTokenType;

// Called with the reader on a member name: it advances to the value, which may be null (none) or a
// string; anything else fails naming the member.
std::optional<std::string> OptionalString(JsonReader& reader, const char* member) {
  reader.ReadNext();
  if (reader.TokenType() == JsonTokenType::Null) return std::nullopt;
  if (reader.TokenType() != JsonTokenType::String) {
    throw HubProtocolError(std::string("Expected '") + member +
                           "' in the negotiation response to be a string.");
  }
  return reader.GetString();
}

// A null list leaves the transports empty. In each entry only "transport" is read, a null name is
// skipped, and every other member is skipped with its value.
void ReadTransports(JsonReader& reader, std::vector<std::string>& out) {
  reader.ReadNext();
  if (reader.TokenType() == JsonTokenType::Null) return;
  if (reader.TokenType() != JsonTokenType::StartArray) {
    throw HubProtocolError("Expected 'availableTransports' to be an array.");
  }
  for (reader.ReadNext(); reader.TokenType() != JsonTokenType::EndArray; reader.ReadNext()) {
    if (reader.TokenType() != JsonTokenType::StartObject) {
      throw HubProtocolError("Expected each available transport to be an object.");
    }
    for (reader.ReadNext(); reader.TokenType() != JsonTokenType::EndObject; reader.ReadNext()) {
      if (reader.ValueTextEquals("transport")) {
        if (std::optional<std::string> name = OptionalString(reader, "transport")) {
          out.push_back(std::move(*name));
        }
      } else {
        reader.Skip();
      }
    }
  }
}

// Splits "scheme://authority/path?query#fragment" into the part before the query and the query
// (without '?'); the fragment is dropped.
std::pair<std::string_view, std::string_view> SplitQuery(std::string_view url) {
  url = url.substr(0, url.find('#'));
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return {url, {}};
  return {url.substr(0, question), url.substr(question + 1)};
}

// The unreserved characters of URLs; every other byte of the token is percent-encoded.
bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

bool NegotiateResponse::Offers(std::string_view transport) const {
  for (const std::string& name : transports) {
    // Names compare without case, so "websockets" counts as "WebSockets".
    if (EqualsIgnoreCase(name, transport)) return true;
  }
  return false;
}

NegotiateResponse ParseNegotiateResponse(std::string_view body) {
  JsonReader reader(body);
  // A body without a first token, or whose first token is not an object, fails here.
  if (!reader.Read() || reader.TokenType() != JsonTokenType::StartObject) {
    throw HubProtocolError("The negotiation response is not a JSON object.");
  }
  NegotiateResponse response;
  // Each branch consumes the member's value, so the next ReadNext lands on the next name or the
  // closing brace.
  for (reader.ReadNext(); reader.TokenType() != JsonTokenType::EndObject; reader.ReadNext()) {
    if (reader.ValueTextEquals("connectionId")) {
      response.connection_id = OptionalString(reader, "connectionId");
    } else if (reader.ValueTextEquals("connectionToken")) {
      response.connection_token = OptionalString(reader, "connectionToken");
    } else if (reader.ValueTextEquals("negotiateVersion")) {
      reader.ReadNext();
      // A number that is not an int32, such as 1.5, fails too.
      if (reader.TokenType() != JsonTokenType::Number ||
          !reader.TryGetInt32(response.negotiate_version)) {
        throw HubProtocolError("Expected 'negotiateVersion' to be an integer.");
      }
    } else if (reader.ValueTextEquals("availableTransports")) {
      ReadTransports(reader, response.transports);
    } else if (reader.ValueTextEquals("url")) {
      response.url = OptionalString(reader, "url");
    } else if (reader.ValueTextEquals("accessToken")) {
      response.access_token = OptionalString(reader, "accessToken");
    } else if (reader.ValueTextEquals("error")) {
      response.error = OptionalString(reader, "error");
    } else {
      reader.Skip();
    }
  }
  // Anything after the object, such as a second object, fails.
  if (reader.Read()) reader.FailAtToken("Unexpected data after the negotiation response.");
  // Below version 1 the id serves as the token, replacing any token the answer gave; a null id
  // leaves no token, and the connect URL then gets no id.
  if (response.negotiate_version < 1) response.connection_token = response.connection_id;
  return response;
}

std::string NegotiateUrl(std::string_view hub_url) {
  auto [base, query] = SplitQuery(hub_url);
  std::string url(base);
  if (url.empty() || url.back() != '/') url += '/';
  url += "negotiate?negotiateVersion=1";
  if (!query.empty()) {
    url += '&';
    url += query;
  }
  return url;
}

std::string ConnectUrl(std::string_view hub_url, std::string_view connection_token) {
  auto [base, query] = SplitQuery(hub_url);
  std::string url(base);
  url += '?';
  if (!query.empty()) {
    url += query;
    url += '&';
  }
  url += "id=";
  // Each other byte becomes '%' and two upper-case hex digits, high half first: a token "a+b"
  // gives "id=a%2Bb", after "a=1&" when the hub URL has that query.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : connection_token) {
    if (IsUnreserved(c)) {
      url += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0xF];
    }
  }
  return url;
}

std::string WebSocketUrl(std::string_view http_url) {
  if (StartsWithIgnoreCase(http_url, "https:")) return "wss:" + std::string(http_url.substr(6));
  if (StartsWithIgnoreCase(http_url, "http:")) return "ws:" + std::string(http_url.substr(5));
  return std::string(http_url);
}

}  // namespace tallwick::platform::hub
