// Fuzzes the HTTP/2 request head as the server receives it: a header block goes through a real
// nghttp2 server session (which enforces HTTP/2's own rules on it and decodes HPACK), and the
// fields it delivers are handed to RequestHeadBuilder the way the server's callbacks do.
//
// Whatever nghttp2 and the builder accept must be a consistent request: the method a token and
// not CONNECT, the scheme the connection's, the path and query those of :path, the authority
// :authority (equal to any Host field) or else Host, no pseudo-header or connection-specific
// field among the fields, the cookie fields joined into one, the other fields in their order, a
// Content-Length that is the field's value; and a head over the limit gets 431, never a request.
//
// Input layout:
//   byte 0     bit 0: the connection is TLS; bit 1: the HEADERS frame ends the stream;
//              bit 2: the rest is a raw HPACK block instead of a field list;
//              bits 3-5: the header list limit (one of kLimits)
//   the rest   fields separated by "\n", each a name, "=" and a value (or a raw HPACK block)
#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "platform/http/common/http_chars.h"
#include "platform/http/common/request_target.h"
#include "platform/http/server/http2/request_head.h"

namespace {

using tallwick::fuzz::Check;
using namespace tallwick::platform::http;
using http2::RequestHeadBuilder;
using http2::RequestHeadVerdict;

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Bits 3-5 of byte 0 pick the limit as (flags >> 3) % 8: flags 0x18 gives index 3, a limit of 512
// bytes.
constexpr std::array<std::size_t, 8> kLimits = {64, 128, 256, 512, 1024, 4096, 16384, 65536};
// Added to each field's name and value length, as HTTP/2 counts a field toward the header list
// size, so total is comparable with limit.
constexpr std::size_t kFieldOverhead = 32;
// HTTP/2's default maximum frame payload; a longer block is split over CONTINUATION frames.
constexpr std::size_t kMaxFramePayload = 16384;
// The client connection preface a server session expects before any frame.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One stream's head as the server's callbacks see it.
struct Receiver {
  // Given to the builder and used as the bound that total is checked against.
  std::size_t limit;
  bool tls;
  // Emplaced only when a request HEADERS block begins; while empty, the field callbacks ignore the
  // frame.
  std::optional<RequestHeadBuilder> builder;
  // Every field nghttp2 handed over, pseudo-headers included, in arrival order: the reference the
  // accepted request is checked against.
  FieldList delivered;
  // Running sum of name + value + kFieldOverhead over delivered.
  std::size_t total = 0;
  bool finished = false;
};

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Returns the first field with exactly this name, so later duplicates never count in the checks.
std::optional<std::string_view> Find(const FieldList& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// "te" is connection-specific unless its value is "trailers" in any letter case.
bool IsConnectionSpecific(std::string_view name, std::string_view value) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" ||
         (name == "te" && !EqualsIgnoreCase(value, "trailers"));
}

// ASCII capitals are refused before the token test, since HTTP/2 field names are lower case.
bool IsLowerToken(std::string_view name) {
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return IsToken(name);
}

// What a request accepted from `delivered` must look like.
void CheckAccepted(const Receiver& receiver, const HttpRequest& request) {
  const FieldList& delivered = receiver.delivered;
  // total already holds every delivered field, so an accepted head must fit within the limit.
  Check(receiver.total <= receiver.limit, "a head over the limit is never a request");
  const std::string_view method = Find(delivered, ":method").value_or("");
  Check(request.method == method && IsToken(method), "the method is :method, a token");
  Check(!IsConnectMethod(method), "CONNECT never reaches the application");
  Check(request.scheme == (receiver.tls ? "https" : "http"), "the scheme is the connection's");
  Check(request.version == HttpVersion::Http2 && !request.is_upgrade && !request.is_websocket,
        "an HTTP/2 request is no upgrade");

  const std::string_view path = Find(delivered, ":path").value_or("");
  Check(request.raw_target == path, "the raw target is :path");
  // :path is parsed again with the server's own target parser to get the expected path and query.
  RequestTarget target;
  Check(ParseRequestTarget(path, method, target) && !target.absolute_form,
        "the target is in origin or asterisk form");
  Check(request.path == target.path && request.query == target.query,
        "the path and query are those of :path");

  const std::optional<std::string_view> authority = Find(delivered, ":authority");
  const std::optional<std::string_view> host = Find(delivered, "host");
  if (authority) {
    Check(request.authority == *authority, "the authority is :authority");
    Check(!host || EqualsIgnoreCase(*host, *authority), "a Host field agrees with :authority");
  } else {
    Check(request.authority == host.value_or(""), "without :authority, the authority is Host");
  }
  // Each byte must be visible ASCII and none of '@', '/', '?' or '#', so no userinfo, path, query
  // or fragment slips into the authority.
  for (const char c : request.authority) {
    const auto byte = static_cast<unsigned char>(c);
    Check(byte > 0x20 && byte < 0x7F && c != '@' && c != '/' && c != '?' && c != '#',
          "the authority is a host and port, nothing else");
  }

  // Builds the expected fields: pseudo-headers dropped, cookie values joined in order ("a=1",
  // "b=2" gives "a=1; b=2"), the rest kept as sent.
  std::string cookies;
  FieldList expected;
  for (const auto& [name, value] : delivered) {
    if (name.starts_with(':')) continue;
    if (name == "cookie") {
      if (!cookies.empty()) cookies += "; ";
      cookies += value;
      continue;
    }
    expected.emplace_back(name, value);
  }
  FieldList kept;
  std::size_t cookie_fields = 0;
  // Splits the request's fields into the joined cookie field and the others, so each part can be
  // compared separately.
  for (const auto& [name, value] : request.headers) {
    Check(IsLowerToken(name) && IsSafeFieldValue(value), "fields are well-formed");
    Check(!IsConnectionSpecific(name, value), "no connection-specific field is kept");
    if (name == "cookie") {
      ++cookie_fields;
      Check(value == cookies, "the cookie fields are joined with \"; \" in their order");
    } else {
      kept.emplace_back(name, value);
    }
  }
  Check(cookie_fields == (Find(delivered, "cookie") ? 1u : 0u), "one cookie field at most");
  Check(kept == expected, "the other fields are kept as sent, in their order");

  const std::optional<std::string_view> length = Find(delivered, "content-length");
  // Stays -1 when from_chars reads nothing, so an accepted request must then carry -1; "12" gives
  // 12.
  std::int64_t value = -1;
  if (length) std::from_chars(length->data(), length->data() + length->size(), value);
  Check(request.content_length.has_value() == length.has_value() &&
            (!length || *request.content_length == value),
        "the content length is the field's value");
}

// Fires once per HEADERS frame and not for its CONTINUATION frames, so one builder gathers the
// whole block.
int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& receiver = *static_cast<Receiver*>(user_data);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    receiver.builder.emplace(receiver.limit);
  }
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
             std::uint8_t, void* user_data) {
  auto& receiver = *static_cast<Receiver*>(user_data);
  // Fields of trailers or of a block that began with no builder are ignored.
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST || !receiver.builder) return 0;
  receiver.delivered.emplace_back(View(name, name_length), View(value, value_length));
  // Counted before AddField, so a refused field is already included when the limit is compared.
  receiver.total += name_length + value_length + kFieldOverhead;
  if (!receiver.builder->AddField(View(name, name_length), View(value, value_length))) {
    Check(receiver.total > receiver.limit, "only a block past the limit is abusive");
    // A temporal callback failure makes nghttp2 reset this stream rather than end the session.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

// Runs once the whole header block (HEADERS and its CONTINUATIONs) has arrived; only request heads
// with a builder are judged.
int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& receiver = *static_cast<Receiver*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST ||
      !receiver.builder) {
    return 0;
  }
  receiver.finished = true;
  HttpRequest request;
  const RequestHeadVerdict verdict = receiver.builder->Finish(request, receiver.tls);
  // Checked both ways: 431 when the head is over the limit, and never otherwise.
  Check((verdict == RequestHeadVerdict::kHeadersTooLarge) == (receiver.total > receiver.limit),
        "431 exactly when the head is over the limit");
  if (verdict == RequestHeadVerdict::kNotImplemented) {
    Check(Find(receiver.delivered, ":method") == "CONNECT", "only CONNECT is not implemented");
  }
  if (verdict == RequestHeadVerdict::kAccepted) CheckAccepted(receiver, request);
  return 0;
}

// Writes the 9-byte frame header: 24-bit payload length, type, flags, then a stream identifier of
// which only the low byte is set.
void AppendFrame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint8_t stream,
                 std::string_view payload) {
  const std::size_t length = payload.size();
  const std::array<std::uint8_t, 9> header = {static_cast<std::uint8_t>(length >> 16),
                                              static_cast<std::uint8_t>(length >> 8),
                                              static_cast<std::uint8_t>(length),
                                              type,
                                              flags,
                                              0,
                                              0,
                                              0,
                                              stream};
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(payload);
}

// The fields of the input, HPACK-encoded the way a client's encoder would.
std::string Encode(std::string_view text) {
  FieldList fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::size_t equals = line.find('=');
    fields.emplace_back(line.substr(0, equals),
                        equals == std::string_view::npos ? "" : line.substr(equals + 1));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // A fresh encoder with a 4096-byte dynamic table, the size nghttp2's decoder starts with, so
  // indexed entries decode to the same fields.
  nghttp2_hd_deflater* raw = nullptr;
  if (nghttp2_hd_deflate_new(&raw, 4096) != 0) std::abort();
  const std::unique_ptr<nghttp2_hd_deflater, decltype(&nghttp2_hd_deflate_del)> deflater(
      raw, &nghttp2_hd_deflate_del);
  // Sized to the encoder's upper bound, then cut to what it wrote.
  std::string block(nghttp2_hd_deflate_bound(deflater.get(), nva.data(), nva.size()), '\0');
  const ssize_t written =
      nghttp2_hd_deflate_hd(deflater.get(), reinterpret_cast<std::uint8_t*>(block.data()),
                            block.size(), nva.data(), nva.size());
  Check(written >= 0, "the client's encoder takes any field list");
  block.resize(static_cast<std::size_t>(written));
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  // Bit 0 selects TLS and bits 3-5 the limit; the other members start empty.
  Receiver receiver{kLimits[(flags >> 3) % kLimits.size()], (flags & 1) != 0, {}, {}, 0, false};
  const std::string_view rest = View(data + 1, size - 1);
  // With bit 2 set the bytes go to the decoder unencoded, reaching HPACK errors that a real
  // encoder never writes.
  const std::string block = (flags & 4) != 0 ? std::string(rest) : Encode(rest);

  // A client's first frame after the preface must be SETTINGS; an empty one accepts the defaults.
  std::string input(kPreface);
  AppendFrame(input, NGHTTP2_SETTINGS, 0, 0, {});
  std::string_view fragment = block;
  bool first = true;
  // The do-while sends one HEADERS frame even for an empty block; 40000 bytes become HEADERS
  // 16384, CONTINUATION 16384, then CONTINUATION 7232 with END_HEADERS.
  do {
    const std::string_view part = fragment.substr(0, kMaxFramePayload);
    fragment.remove_prefix(part.size());
    std::uint8_t frame_flags = fragment.empty() ? NGHTTP2_FLAG_END_HEADERS : 0;
    // END_STREAM belongs on the HEADERS frame only, never on a CONTINUATION.
    if (first && (flags & 2) != 0) frame_flags |= NGHTTP2_FLAG_END_STREAM;
    AppendFrame(input, first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, frame_flags, 1, part);
    first = false;
  } while (!fragment.empty());

  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) std::abort();
  const std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)>
      callbacks(raw_callbacks, &nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &OnFrameRecv);
  nghttp2_session* raw_session = nullptr;
  // The receiver is the session's user data, which every callback casts back.
  if (nghttp2_session_server_new(&raw_session, callbacks.get(), &receiver) != 0) std::abort();
  const std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session(
      raw_session, &nghttp2_session_del);
  // The result is not looked at: every property is checked inside the callbacks while nghttp2
  // reads the bytes.
  nghttp2_session_mem_recv(session.get(), reinterpret_cast<const std::uint8_t*>(input.data()),
                           input.size());
  return 0;
}
