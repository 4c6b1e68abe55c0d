/*
 * Turns pasted join bundle text into a WorkerJoinBundleModel. Decode trims the text,
 * Base64UrlDecode turns it into bytes, WorkerJoinBundleJsonContext reads those bytes as JSON
 * through the member table below, and ValidateRequired checks url, token and exp. TryDecode wraps
 * Decode and turns its FormatError and JsonError into a JoinBundleDecodeResult, while
 * Base64UrlEncode produces unpadded text that Base64UrlDecode accepts.
 */
#include "models/join_bundle.h"

#include <array>

#include "models/json/json_mapping.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"

namespace tallwick::models {
namespace json_mapping {

// Under the controller profile a key must equal its name exactly, so a key such as "Url" is
// skipped as unknown and the field keeps its default.
template <>
struct JsonMembers<WorkerJoinBundleModel> {
  static constexpr std::string_view kTypeName = "WorkerJoinBundleModel";
  static constexpr auto kMembers = std::make_tuple(
      Member("url", &WorkerJoinBundleModel::Url), Member("token", &WorkerJoinBundleModel::Token),
      Member("exp", &WorkerJoinBundleModel::Exp), Member("ca", &WorkerJoinBundleModel::Ca),
      Member("regionId", &WorkerJoinBundleModel::RegionId),
      Member("regionCode", &WorkerJoinBundleModel::RegionCode),
      Member("pool", &WorkerJoinBundleModel::Pool), Member("caPem", &WorkerJoinBundleModel::CaPem));
};

}  // namespace json_mapping

namespace {

// One text for every alphabet or padding error, whichever one occurred.
constexpr std::string_view kBase64Error =
    "The input is not a valid Base-64 string as it contains a non-base 64 character, more than two "
    "padding characters, or an illegal character among the padding characters.";

constexpr bool IsBase64WhiteSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Built at compile time: each byte of the standard alphabet maps to its 6-bit index and every
// other byte to -1. '-' and '_' stay -1 because Base64UrlDecode rewrites them before the lookup,
// and '=' stays -1, so padding found among the significant characters is refused.
constexpr std::array<signed char, 256> MakeDecodeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t)
    v = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::optional<WorkerJoinBundleModel> WorkerJoinBundleJsonContext::Deserialize(
    std::string_view json) {
  return json_mapping::ReadDocument<WorkerJoinBundleModel>(json, JsonProfile::Controller());
}

std::string WorkerJoinBundleJsonContext::Serialize(const WorkerJoinBundleModel& model) {
  std::string out;
  json_mapping::WriteDocument(model, out, JsonProfile::Controller());
  return out;
}

// The default constructor is private, so only these two factories build a result, and each fills
// exactly one member.
JoinBundleDecodeResult JoinBundleDecodeResult::Success(WorkerJoinBundleModel bundle) {
  JoinBundleDecodeResult r;
  r.bundle_ = std::move(bundle);
  return r;
}

JoinBundleDecodeResult JoinBundleDecodeResult::Failure(std::string error) {
  JoinBundleDecodeResult r;
  r.error_ = std::move(error);
  return r;
}

JoinBundleDecodeResult WorkerJoinBundle::TryDecode(const std::optional<std::string_view>& text) {
  if (!text || platform::IsBlank(*text)) {
    return JoinBundleDecodeResult::Failure("Join bundle text was empty.");
  }
  // Only FormatError and JsonError become failures; any other exception reaches the caller.
  try {
    return JoinBundleDecodeResult::Success(Decode(text));
  } catch (const platform::FormatError& e) {
    return JoinBundleDecodeResult::Failure(e.what());
  } catch (const platform::json::JsonError& e) {
    return JoinBundleDecodeResult::Failure(std::string("Join bundle is not valid JSON: ") +
                                           e.what());
  }
}

WorkerJoinBundleModel WorkerJoinBundle::Decode(const std::optional<std::string_view>& text) {
  if (!text || platform::IsBlank(*text)) throw platform::FormatError("Join bundle was empty.");
  // Outer white space is trimmed here and inner white space is dropped by Base64UrlDecode. The
  // decoded bytes are then read as JSON text unchanged.
  const std::vector<unsigned char> bytes = Base64UrlDecode(platform::TrimWhiteSpace(*text));
  const std::string_view json(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto model = WorkerJoinBundleJsonContext::Deserialize(json);
  if (!model) throw platform::FormatError("Join bundle decoded to null.");
  ValidateRequired(*model);
  return std::move(*model);
}

void WorkerJoinBundle::ValidateRequired(const WorkerJoinBundleModel& model) {
  if (platform::IsBlank(model.Url)) throw platform::FormatError("Join bundle is missing 'url'.");
  if (platform::IsBlank(model.Token))
    throw platform::FormatError("Join bundle is missing 'token'.");
  // exp counts as missing only when it equals MinValue; a moment already past is not refused here.
  if (model.Exp == DateTimeOffset::MinValue())
    throw platform::FormatError("Join bundle is missing 'exp'.");
}

std::vector<unsigned char> WorkerJoinBundle::Base64UrlDecode(std::string_view text) {
  // Map the URL-safe alphabet onto the standard one and drop white space (a bundle wrapped over
  // several lines), then pad to a multiple of four. White space is removed before the padding is
  // computed: counting it would refuse a bundle wrapped by a single line break.
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) {
    if (IsBase64WhiteSpace(c)) continue;
    s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // "QQ" becomes "QQ==". A text one longer than a multiple of four gets three '=' and is refused
  // below, as is one that already ends in three or more.
  while (s.size() % 4 != 0)
    s.push_back('=');

  std::size_t padding = 0;
  while (padding < s.size() && s[s.size() - 1 - padding] == '=')
    ++padding;
  if (padding > 2) throw platform::FormatError(std::string(kBase64Error));
  const std::size_t significant = s.size() - padding;

  std::vector<unsigned char> out;
  out.reserve(s.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits, and a byte is emitted once 8 are pending. For "QQ==", 'Q' is 16,
  // so acc=16 with 6 bits, then acc=1040 with 12 bits, which gives (1040>>4)&0xFF = 65 ('A') with
  // 4 bits left. Bits left under 8 at the end are dropped unchecked.
  for (std::size_t i = 0; i < significant; ++i) {
    const signed char v = kDecode[static_cast<unsigned char>(s[i])];
    if (v < 0) throw platform::FormatError(std::string(kBase64Error));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Emits one character per 6 bits, then pads the last partial group with zero bits on the right,
// with no '='. "A" (65) gives 65>>2=16 and (65<<4)&0x3F=16, so "QQ".
std::string WorkerJoinBundle::Base64UrlEncode(std::string_view data) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : data) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

}  // namespace tallwick::models
