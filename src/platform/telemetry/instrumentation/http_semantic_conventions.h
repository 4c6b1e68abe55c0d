#pragma once

// The OpenTelemetry HTTP semantic conventions (stable): attribute names, the request-duration
// histograms' names, unit and bucket boundaries, and the small rules both sides share (method
// normalisation, span names, the authority's host and port).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry::instrumentation {

namespace attributes {
inline constexpr TagName kHttpRequestMethod = "http.request.method";
inline constexpr TagName kHttpRequestMethodOriginal = "http.request.method_original";
inline constexpr TagName kHttpResponseStatusCode = "http.response.status_code";
inline constexpr TagName kHttpRoute = "http.route";
inline constexpr TagName kUrlScheme = "url.scheme";
inline constexpr TagName kUrlPath = "url.path";
inline constexpr TagName kUrlFull = "url.full";
inline constexpr TagName kServerAddress = "server.address";
inline constexpr TagName kServerPort = "server.port";
inline constexpr TagName kClientAddress = "client.address";
inline constexpr TagName kNetworkProtocolVersion = "network.protocol.version";
inline constexpr TagName kUserAgentOriginal = "user_agent.original";
inline constexpr TagName kErrorType = "error.type";
}  // namespace attributes

inline constexpr std::string_view kServerRequestDuration = "http.server.request.duration";
inline constexpr std::string_view kClientRequestDuration = "http.client.request.duration";
inline constexpr std::string_view kDurationUnit = "s";
// The explicit bucket boundaries the conventions advise for both duration histograms, in seconds.
inline constexpr std::array<double, 14> kRequestDurationBuckets{
    0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 7.5, 10};

// error.type when nothing more precise is known.
inline constexpr std::string_view kOtherError = "_OTHER";

// The method as the conventions record it: one of the nine registered methods (matched with
// case), else "_OTHER"; `known` tells which.
std::string_view NormalizeMethod(std::string_view method, bool* known = nullptr) noexcept;

// "{method} {target}", or "{method}" without a target; "HTTP" stands for an unknown method.
std::string SpanName(std::string_view normalized_method, std::string_view target);
// The name without a target, "{method}" (or "HTTP"): static text, nothing to build.
std::string_view SpanName(std::string_view normalized_method) noexcept;

// The host of an authority ("[::1]:8443" gives "::1") and its port, or `default_port` when it
// names none (or an unreadable one).
struct HostAndPort {
  std::string_view host;
  std::int64_t port = 0;
};
HostAndPort SplitAuthority(std::string_view authority, std::int64_t default_port) noexcept;
std::int64_t DefaultPort(std::string_view scheme) noexcept;

// "1.0", "1.1", "2" from the client's 10, 11, 20; empty for anything else.
std::string_view ProtocolVersionText(int version) noexcept;

// The decimal text of a status code (for error.type), in a buffer that lives as long as the
// caller's value.
struct StatusText {
  char digits[12];
  std::size_t length = 0;
  std::string_view View() const noexcept { return {digits, length}; }
};
StatusText FormatStatus(int status) noexcept;

}  // namespace tallwick::platform::telemetry::instrumentation
