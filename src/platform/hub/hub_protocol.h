#pragma once

// The hub protocol's JSON encoding, without I/O: records ended by the record separator 0x1E, the
// handshake, the messages a client reads (invocation, ping, close, and the types it ignores) and
// the ones it writes (ping, completion, close). Malformed input throws HubProtocolError (or
// json::JsonError for text that is not JSON).

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::platform::hub {

inline constexpr char kRecordSeparator = '\x1e';

class HubProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits the text of consecutive WebSocket messages into records: a record may span messages and
// a message may hold several. A record longer than the limit fails.
class RecordSplitter {
 public:
  static constexpr std::size_t kDefaultMaxRecordSize = 1024 * 1024;
  explicit RecordSplitter(std::size_t max_record_size = kDefaultMaxRecordSize)
      : max_record_size_(max_record_size) {}

  // Appends the complete records of `text` (separators removed) to `out`; keeps the incomplete
  // rest for the next call.
  void Feed(std::string_view text, std::vector<std::string>& out);
  bool HasPartialRecord() const noexcept { return !partial_.empty(); }

 private:
  std::size_t max_record_size_;
  std::string partial_;
};

enum class HubMessageType {
  Invocation = 1,
  StreamItem = 2,
  Completion = 3,
  StreamInvocation = 4,
  CancelInvocation = 5,
  Ping = 6,
  Close = 7,
};

struct HubMessage {
  // The "type" member; values without a meaning here are kept as they came.
  int type = 0;
  // Invocation: its target, its id when the server waits for a completion, and each argument as
  // the JSON text of that argument alone, unchanged.
  std::string target;
  std::optional<std::string> invocation_id;
  std::vector<std::string> arguments;
  // Close: the error the server reports, and whether the client may reconnect.
  std::optional<std::string> error;
  bool allow_reconnect = false;
};

// Parses one record. Member names are matched as the protocol writes them; members that the
// type does not have are skipped. Throws HubProtocolError for a record without a numeric "type",
// an invocation without a string "target" or an array "arguments", and a member of the wrong
// kind.
HubMessage ParseHubMessage(std::string_view record);

// The record the client opens with: {"protocol":"json","version":1} and the separator.
std::string HandshakeRequestRecord();
// The handshake answer's error, none when the server accepted ({}). Throws HubProtocolError when
// the record is not a JSON object or its "error" is not a string.
std::optional<std::string> ParseHandshakeResponse(std::string_view record);

// {"type":6} and the separator.
std::string PingRecord();
// {"type":3,"invocationId":...} (with "error" when given) and the separator.
std::string CompletionRecord(std::string_view invocation_id,
                             const std::optional<std::string>& error);
// {"type":7} and the separator.
std::string CloseRecord();

}  // namespace tallwick::platform::hub
