#pragma once

// The enumerations of the controller's wire models. Each travels as its 32-bit integer; values
// that name no member are kept unchanged.

#include <cstdint>
#include <string>

namespace tallwick::models {

enum class ResourceStatusModel : std::int32_t { Unknown = 0, Enabled = 1, Disabled = 2 };

enum class WafActionModel : std::int32_t { Allow = 0, Drop = 1, Log = 2 };

// A set of bits; there is no member for the bit 32.
enum class SiteFeatures : std::int32_t {
  None = 0,
  RequireHttps = 1,
  RequireTls13 = 2,
  EnableHttp2 = 4,
  EnableWebSockets = 8,
  EnableGrpc = 16,
  IgnoreOriginCertificateVerification = 64,
};

// A set of bits; the worker only ever sends Healthy or Degraded.
enum class WorkerStatusModel : std::int32_t {
  Unknown = 0,
  Connected = 1,
  Starting = 2,
  Healthy = 4,
  Degraded = 8,
  Offline = 16,
};

enum class NotificationEventTypeModel : std::int32_t {
  SiteConfigUpdated = 0,
  CertificateUpdated = 1,
  WorkerReconcileRequested = 2,
};

// A set of bits: the roles a node claims.
enum class NodeRoleModel : std::int32_t { None = 0, Controller = 1, FrontendWorker = 2 };

// True when every bit of flag is set in value.
template <class E>
constexpr bool HasFlag(E value, E flag) noexcept {
  return (static_cast<std::int32_t>(value) & static_cast<std::int32_t>(flag)) ==
         static_cast<std::int32_t>(flag);
}

template <class E>
constexpr E CombineFlags(E a, E b) noexcept {
  return static_cast<E>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}

// The member's name; a value without a member prints as its number. For the sets of bits a
// combination of members prints as their names in ascending bit order joined by ", ", and a
// value with bits outside every member as its number.
std::string ToString(ResourceStatusModel value);
std::string ToString(WafActionModel value);
std::string ToString(SiteFeatures value);
std::string ToString(WorkerStatusModel value);
std::string ToString(NotificationEventTypeModel value);
std::string ToString(NodeRoleModel value);

}  // namespace tallwick::models
