// Fuzzes the join-bundle decoder: TryDecode never throws, and it gives exactly one of a bundle
// and an error text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/join_bundle.h"
#include "platform/json/json_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = tallwick::models::WorkerJoinBundle::TryDecode(text);
  if (result.Bundle().has_value() == result.Error().has_value()) std::abort();
  // The decoded JSON itself goes through the same checks when given directly.
  try {
    (void)tallwick::models::WorkerJoinBundleJsonContext::Deserialize(text);
  } catch (const tallwick::platform::json::JsonError&) {
  }
  return 0;
}
