// Fuzzes the strict JSON reader and the controller profile on the bootstrap and the hub hint.
// Properties checked:
//  - nothing but JsonError escapes a read;
//  - a document that reads writes back to text that reads again and writes identically;
//  - the reader accepts exactly what a reference RFC 8259 parser accepts (Boost.JSON with
//    matching options), except for number range, where the reader leaves judgement to the
//    value kind.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/json/app_json_serializer_context.h"
#include "platform/json/json_reader.h"

using tallwick::models::AppJsonSerializerContext;
using tallwick::models::JsonProfile;
using tallwick::models::NotificationHintModel;
using tallwick::models::WorkerBootstrapModel;
using tallwick::platform::json::JsonError;
using tallwick::platform::json::JsonReader;

namespace {

bool ReaderAccepts(std::string_view text) {
  try {
    JsonReader r(text);
    while (r.Read()) {
    }
    return true;
  } catch (const JsonError&) {
    return false;
  }
}

bool ReferenceAccepts(std::string_view text, bool& number_trouble) {
  boost::json::parse_options opt;
  opt.max_depth = 64;
  boost::json::error_code ec;
  boost::json::monotonic_resource mr;
  // The reader skips a UTF-8 byte-order mark; the reference parser does not.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  boost::json::parse(text, ec, &mr, opt);
  number_trouble = ec == boost::json::error::exponent_overflow;
  return !ec;
}

template <class T>
void RoundTrip(std::string_view text, const JsonProfile& profile) {
  const auto& ctx = AppJsonSerializerContext::Default();
  std::optional<T> model;
  try {
    model = ctx.Deserialize<T>(text, profile);
  } catch (const JsonError&) {
    return;
  }
  if (!model) return;
  std::string once;
  ctx.Serialize(*model, once, profile);
  const auto again = ctx.Deserialize<T>(once, profile);  // must not throw
  std::string twice;
  ctx.Serialize(*again, twice, profile);
  if (once != twice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool number_trouble = false;
  const bool ours = ReaderAccepts(text);
  const bool reference = ReferenceAccepts(text, number_trouble);
  if (ours != reference && !(ours && number_trouble)) std::abort();
  RoundTrip<WorkerBootstrapModel>(text, JsonProfile::Controller());
  RoundTrip<NotificationHintModel>(text, JsonProfile::Hub());
  return 0;
}
