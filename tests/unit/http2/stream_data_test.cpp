// The data provider both sides of HTTP/2 send bodies through: what it hands nghttp2 for each
// state of the writer, and the flags that end the stream.

#include "platform/http/common/http2/stream_data.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/common/nghttp2_handles.h"

namespace tallwick::platform::http::http2 {
namespace {

// One row per writer state: what is lent, whether the writer has finished and with which trailers,
// how much room nghttp2 offers, and what Provide should return, copy and flag.
struct ProvideCase {
  const char* name;
  std::string lent;
  bool finished;
  std::vector<std::pair<std::string, std::string>> trailers;
  std::size_t room;  // what nghttp2 asks for
  // Either the number of bytes copied or an nghttp2 error code such as NGHTTP2_ERR_DEFERRED.
  ssize_t result;
  std::string copied;
  std::uint32_t flags;
  // The expected Pending() after one Provide call, which is true while lent bytes remain.
  bool still_pending;
};

class OutboundDataTest : public ::testing::TestWithParam<ProvideCase> {};

// Provide takes a session, so a real client session is created with no user data, and both handles
// free it at the end of the test.
TEST_P(OutboundDataTest, Provides) {
  const ProvideCase& c = GetParam();
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  const Nghttp2CallbacksPtr callbacks_owner(callbacks);
  nghttp2_session* raw = nullptr;
  ASSERT_EQ(nghttp2_session_client_new(&raw, callbacks, nullptr), 0);
  const Nghttp2SessionPtr session(raw);

  boost::asio::io_context io;
  OutboundData data(io.get_executor());
  data.Lend(c.lent);
  if (c.finished) {
    HttpHeaders trailers;
    for (const auto& [name, value] : c.trailers)
      trailers.Add(name, value);
    data.Finish(&trailers);
  }
  std::vector<std::uint8_t> buffer(c.room);
  std::uint32_t flags = 0;
  // Stream 1 is passed; buffer.size() is the room the case allows.
  const ssize_t result = data.Provide(session.get(), 1, buffer.data(), buffer.size(), &flags);

  EXPECT_EQ(result, c.result);
  // Copied bytes are compared only on success, since an error result copies nothing.
  if (result >= 0) {
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()),
                               static_cast<std::size_t>(result)),
              c.copied);
  }
  EXPECT_EQ(flags, c.flags);
  EXPECT_EQ(data.Pending(), c.still_pending);
}

constexpr std::uint32_t kEof = NGHTTP2_DATA_FLAG_EOF;
// EOF with NO_END_STREAM ends the DATA but leaves END_STREAM to the trailer HEADERS that follow.
constexpr std::uint32_t kTrailersFollow = NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;

// With 6 bytes lent and room for 4, EOF waits even after Finish. Trailers whose fields are all
// filtered out give a plain EOF.
INSTANTIATE_TEST_SUITE_P(
    States, OutboundDataTest,
    ::testing::Values(
        ProvideCase{"NothingLentDefers", "", false, {}, 16, NGHTTP2_ERR_DEFERRED, "", 0, false},
        ProvideCase{"TakesWhatFits", "abcdef", false, {}, 4, 4, "abcd", 0, true},
        ProvideCase{"TakesTheRest", "abc", false, {}, 16, 3, "abc", 0, false},
        ProvideCase{"LastBytesEndTheStream", "abc", true, {}, 16, 3, "abc", kEof, false},
        ProvideCase{"EndWaitsForTheLentBytes", "abcdef", true, {}, 4, 4, "abcd", 0, true},
        ProvideCase{"EndsWithoutBytes", "", true, {}, 16, 0, "", kEof, false},
        ProvideCase{"TrailersEndTheStream",
                    "",
                    true,
                    {{"Grpc-Status", "0"}},
                    16,
                    0,
                    "",
                    kTrailersFollow,
                    false},
        // Fields that are never sent leave no trailer block: the DATA frame ends the stream.
        ProvideCase{"FilteredTrailersLeaveNoBlock",
                    "x",
                    true,
                    {{"Connection", "close"}, {"Content-Length", "1"}},
                    16,
                    1,
                    "x",
                    kEof,
                    false}),
    [](const ::testing::TestParamInfo<ProvideCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace tallwick::platform::http::http2
