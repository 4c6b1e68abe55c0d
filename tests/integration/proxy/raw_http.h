#pragma once

// A minimal HTTP/1.1 message framer for the proxy tests' raw peers, written apart from the
// server's parser so that the tests do not share its mistakes: a head ends at the first CRLFCRLF;
// the body is framed by Transfer-Encoding (chunked when it is the last coding, else until the
// connection closes), else by Content-Length, else it is empty (requests, 1xx, 204, 304) or lasts
// until the connection closes (other responses).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::testing::raw_http {

struct Message {
  std::string start_line;  // without its CRLF
  std::string head;        // start line and fields, up to and including the empty line
  std::string body;        // the content, with the chunked framing removed
  std::string trailers;    // trailer section of a chunked body, as sent (without the last CRLF)
  std::size_t wire_size = 0;
};

// Truncated: the connection closed before the message was complete.
enum class Framing { Complete, NeedMore, Truncated, Malformed };

struct Parsed {
  Framing framing = Framing::NeedMore;
  Message message;
};

enum class Kind { Request, Response };

// The message at the start of `data`. `closed`: no bytes follow `data` (a body that lasts until
// the connection closes is then complete).
Parsed ParseMessage(std::string_view data, Kind kind, bool closed);

// The values of every field `name` (case-insensitive) in `head`, trimmed, joined with ", ";
// nullopt when there is none.
std::optional<std::string> FieldValue(std::string_view head, std::string_view name);

// The status code of a response's start line; 0 when it is not one.
int StatusOf(std::string_view start_line);

// The statuses of the responses in `data`, in order: each response whose head arrived (its body
// may be cut short by the close); 0 for bytes that are not a response, which end the list, as
// does a 101 (what follows it is another protocol).
std::vector<int> ResponseStatuses(std::string_view data, bool closed);

bool ContainsIgnoreCase(std::string_view text, std::string_view part);

}  // namespace tallwick::testing::raw_http
