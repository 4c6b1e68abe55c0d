// Fuzzes the hub client's record splitting and its readers of server JSON (hub messages, the
// handshake answer, the negotiation answer).
// Properties checked:
//  - nothing but HubProtocolError and JsonError escapes a reader or the splitter;
//  - the records do not depend on how the text is cut into WebSocket messages, and joined with
//    separators they give the text back up to its last separator;
//  - every argument an invocation hands over is one complete JSON value of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/hub/hub_protocol.h"
#include "platform/hub/negotiation.h"
#include "platform/json/json_error.h"
#include "platform/json/json_reader.h"

using tallwick::fuzz::Check;
using namespace tallwick::platform::hub;
using tallwick::platform::json::JsonError;
using tallwick::platform::json::JsonReader;

namespace {

constexpr std::size_t kLimit = 4096;

bool Split(std::string_view text, std::size_t chunk, std::vector<std::string>& records) {
  RecordSplitter splitter(kLimit);
  try {
    for (std::size_t i = 0; i < text.size(); i += chunk)
      splitter.Feed(text.substr(i, chunk), records);
  } catch (const HubProtocolError&) {
    return false;
  }
  return true;
}

bool IsOneJsonValue(std::string_view text) {
  try {
    JsonReader reader(text);
    while (reader.Read()) {
    }
    return true;
  } catch (const JsonError&) {
    return false;
  }
}

template <typename Read>
void Guarded(Read read) {
  try {
    read();
  } catch (const HubProtocolError&) {
  } catch (const JsonError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> whole;
  std::vector<std::string> pieces;
  const bool whole_ok = Split(text, text.size() + 1, whole);
  const bool pieces_ok = Split(text, cut, pieces);
  Check(whole_ok == pieces_ok, "the limit holds however the text is cut");
  if (whole_ok) {
    Check(whole == pieces, "records do not depend on the cuts");
    std::string joined;
    for (const std::string& record : whole)
      joined += record + kRecordSeparator;
    Check(text.substr(0, joined.size()) == joined, "records joined give the text back");
    Check(text.substr(joined.size()).find(kRecordSeparator) == std::string_view::npos,
          "no separator left behind");
  }

  for (const std::string& record : whole) {
    Guarded([&] {
      const HubMessage message = ParseHubMessage(record);
      for (const std::string& argument : message.arguments) {
        Check(IsOneJsonValue(argument), "an argument is one JSON value");
      }
    });
    Guarded([&] { (void)ParseHandshakeResponse(record); });
    Guarded([&] { (void)ParseNegotiateResponse(record); });
  }
  return 0;
}
