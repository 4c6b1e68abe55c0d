#pragma once

// Shared by the OTLP tests: a fixture that skips (with the reason) where the upstream decoder
// cannot run, and small builders of ids and attributes.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "fixtures/otlp_decoder.h"
#include "platform/telemetry/activity_context.h"
#include "platform/telemetry/export_data.h"

namespace tallwick::platform::telemetry::otlp::testing {

using tallwick::testing::OtlpDecoder;
using tallwick::testing::OtlpSignal;

class OtlpDecodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = OtlpDecoder::Unavailable()) GTEST_SKIP() << *reason;
  }
};

inline ActivityTraceId TraceId(std::string_view hex) {
  return *ActivityTraceId::TryParse(hex);
}
inline ActivitySpanId SpanId(std::string_view hex) {
  return *ActivitySpanId::TryParse(hex);
}

inline StoredTag Text(std::string key, std::string value) {
  return StoredTag{std::move(key), std::move(value)};
}
inline StoredTag Integer(std::string key, std::int64_t value) {
  return StoredTag{std::move(key), value};
}

inline boost::json::value Json(std::string_view text) {
  return boost::json::parse(text);
}

}  // namespace tallwick::platform::telemetry::otlp::testing
