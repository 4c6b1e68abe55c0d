#include "platform/telemetry/otlp/protobuf_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace tallwick::platform::telemetry::otlp {
namespace {

// Decoders differ in how they read bytes that are not UTF-8, so the check is tested here, at
// every length and position a word-wise scan treats differently.
TEST(ProtobufWriter, ValidUtf8PassesValidTextAsItIsAndReplacesEveryBadByte) {
  std::string storage;
  for (std::size_t length = 0; length <= 19; ++length) {
    const std::string ascii(length, 'a');
    EXPECT_EQ(ProtobufWriter::ValidUtf8(ascii, storage).data(), ascii.data()) << length;
    for (std::size_t bad = 0; bad < length; ++bad) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", bad byte at " << bad);
      std::string text = ascii;
      text[bad] = '\x80';
      std::string expected = ascii;
      expected.replace(bad, 1, "\xEF\xBF\xBD");
      EXPECT_EQ(ProtobufWriter::ValidUtf8(text, storage), expected);
    }
  }
  const std::string multibyte = "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80";
  EXPECT_EQ(ProtobufWriter::ValidUtf8(multibyte, storage).data(), multibyte.data());
}

}  // namespace
}  // namespace tallwick::platform::telemetry::otlp
