/*
 * Reads and writes the JSON hub messages. RecordSplitter cuts incoming text at record separators
 * into whole records, and ParseHubMessage and ParseHandshakeResponse each read one record. The
 * builders produce the outgoing texts, each ended by the separator. Parsing uses a streaming JSON
 * reader over the record, and invocation arguments are kept as their raw JSON text rather than
 * decoded. Unknown members are skipped, while known members of the wrong type and missing required
 * ones throw HubProtocolError.
 */
#include "platform/hub/hub_protocol.h"

#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"

namespace tallwick::platform::hub {

namespace {

using json::JsonReader;
using json::JsonTokenType;

// The JSON text of the value whose first token the reader is on, as it stands in `text`.
std::string_view RawValue(JsonReader& reader, std::string_view text) {
  // Works from the token's start index. Objects and arrays are skipped to their end token so that
  // the closing bracket is included. A string's ValueSpan excludes the quotes, so 1 is added for
  // the closing quote. Example: for "ab" starting at index 10, ValueSpan starts at 11 with size 2,
  // so end is 14 and the result is the 4 characters including the quotes.
  const std::size_t start = reader.TokenStartIndex();
  std::size_t end = start;
  switch (reader.TokenType()) {
    case JsonTokenType::StartObject:
    case JsonTokenType::StartArray:
      reader.Skip();
      end = reader.TokenStartIndex() + 1;
      break;
    case JsonTokenType::String:
      end = static_cast<std::size_t>(reader.ValueSpan().data() - text.data()) +
            reader.ValueSpan().size() + 1;
      break;
    case JsonTokenType::Number:
      end = static_cast<std::size_t>(reader.ValueSpan().data() - text.data()) +
            reader.ValueSpan().size();
      break;
    // The literals true and null are 4 characters long, and false is 5.
    case JsonTokenType::True:
    case JsonTokenType::Null:
      end = start + 4;
      break;
    case JsonTokenType::False:
      end = start + 5;
      break;
    default:
      reader.FailAtToken("A value was expected.");
  }
  return text.substr(start, end - start);
}

std::string ReadString(JsonReader& reader, const char* member) {
  // Moves from the member name to its value; null is refused because the member is required.
  reader.ReadNext();
  if (reader.TokenType() != JsonTokenType::String) {
    throw HubProtocolError(std::string("Expected '") + member + "' to be of type String.");
  }
  return reader.GetString();
}

std::optional<std::string> ReadOptionalString(JsonReader& reader, const char* member) {
  reader.ReadNext();
  // Here null is accepted and gives nullopt.
  if (reader.TokenType() == JsonTokenType::Null) return std::nullopt;
  if (reader.TokenType() != JsonTokenType::String) {
    throw HubProtocolError(std::string("Expected '") + member + "' to be of type String.");
  }
  return reader.GetString();
}

void ExpectObject(JsonReader& reader) {
  if (!reader.Read() || reader.TokenType() != JsonTokenType::StartObject) {
    throw HubProtocolError("Expected a JSON object.");
  }
}

void Finish(JsonReader& reader) {
  // After the closing brace the reader must be at the end of the record.
  if (reader.Read()) reader.FailAtToken("Unexpected data after the message.");
}

}  // namespace

// Keeps an incomplete tail in partial_ across calls. The limit is checked before appending, so an
// oversized record fails before its separator arrives. Example: with a limit of 10, feeding "abc"
// and then "defghijk" gives 3 + 8 = 11, which throws.
void RecordSplitter::Feed(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    const std::size_t separator = text.find(kRecordSeparator);
    const std::size_t take = separator == std::string_view::npos ? text.size() : separator;
    if (partial_.size() + take > max_record_size_) {
      throw HubProtocolError("A hub message is larger than the limit.");
    }
    partial_.append(text.substr(0, take));
    if (separator == std::string_view::npos) return;
    // Two adjacent separators yield an empty record; partial_ is cleared because the moved-from
    // string is left in no guaranteed state.
    out.push_back(std::move(partial_));
    partial_.clear();
    text.remove_prefix(separator + 1);
  }
}

HubMessage ParseHubMessage(std::string_view record) {
  JsonReader reader(record);
  ExpectObject(reader);
  HubMessage message;
  bool has_type = false;
  bool has_target = false;
  bool has_arguments = false;
  // Members may come in any order, so the required ones are checked only after the whole object
  // has been read.
  for (reader.ReadNext(); reader.TokenType() != JsonTokenType::EndObject; reader.ReadNext()) {
    if (reader.ValueTextEquals("type")) {
      reader.ReadNext();
      if (reader.TokenType() != JsonTokenType::Number || !reader.TryGetInt32(message.type)) {
        throw HubProtocolError("Expected 'type' to be of type Integer.");
      }
      has_type = true;
    } else if (reader.ValueTextEquals("target")) {
      message.target = ReadString(reader, "target");
      has_target = true;
    } else if (reader.ValueTextEquals("invocationId")) {
      message.invocation_id = ReadOptionalString(reader, "invocationId");
    } else if (reader.ValueTextEquals("error")) {
      message.error = ReadOptionalString(reader, "error");
    } else if (reader.ValueTextEquals("allowReconnect")) {
      reader.ReadNext();
      if (reader.TokenType() == JsonTokenType::True) {
        message.allow_reconnect = true;
      } else if (reader.TokenType() == JsonTokenType::False) {
        message.allow_reconnect = false;
      } else {
        throw HubProtocolError("Expected 'allowReconnect' to be of type Boolean.");
      }
    } else if (reader.ValueTextEquals("arguments")) {
      reader.ReadNext();
      if (reader.TokenType() != JsonTokenType::StartArray) {
        throw HubProtocolError("Expected 'arguments' to be of type Array.");
      }
      // A repeated 'arguments' member replaces the earlier list.
      message.arguments.clear();
      for (reader.ReadNext(); reader.TokenType() != JsonTokenType::EndArray; reader.ReadNext()) {
        message.arguments.emplace_back(RawValue(reader, record));
      }
      has_arguments = true;
    } else {
      reader.Skip();
    }
  }
  Finish(reader);
  if (!has_type) throw HubProtocolError("Missing required property 'type'.");
  // Only an invocation needs target and arguments; other message types may leave them out.
  if (message.type == static_cast<int>(HubMessageType::Invocation)) {
    if (!has_target) throw HubProtocolError("Missing required property 'target'.");
    if (!has_arguments) throw HubProtocolError("Missing required property 'arguments'.");
  }
  return message;
}

std::string HandshakeRequestRecord() {
  return std::string(R"({"protocol":"json","version":1})") + kRecordSeparator;
}

// Returns the server's error text, or nullopt when the error member is absent or null.
std::optional<std::string> ParseHandshakeResponse(std::string_view record) {
  JsonReader reader(record);
  ExpectObject(reader);
  std::optional<std::string> error;
  for (reader.ReadNext(); reader.TokenType() != JsonTokenType::EndObject; reader.ReadNext()) {
    if (reader.ValueTextEquals("error")) {
      error = ReadOptionalString(reader, "error");
    } else {
      reader.Skip();
    }
  }
  Finish(reader);
  return error;
}

std::string PingRecord() {
  return std::string(R"({"type":6})") + kRecordSeparator;
}

std::string CloseRecord() {
  return std::string(R"({"type":7})") + kRecordSeparator;
}

// The invocation id and the error are escaped by WriteString. Example: id "1" with no error gives
// {"type":3,"invocationId":"1"} followed by the separator.
std::string CompletionRecord(std::string_view invocation_id,
                             const std::optional<std::string>& error) {
  std::string out = R"({"type":3,"invocationId":)";
  json::WriteString(out, invocation_id);
  if (error) {
    out += R"(,"error":)";
    json::WriteString(out, *error);
  }
  out += '}';
  out += kRecordSeparator;
  return out;
}

}  // namespace tallwick::platform::hub
