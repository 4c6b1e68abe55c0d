/*
 * Turns the model enums into display names. Plain enums go through NameOf and flag enums through
 * FlagsNameOf, each with an inline table of value and name pairs. A value missing from its table
 * falls back to its decimal number. So does a flag set with a bit that no name covers.
 */
#include "models/enums.h"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace tallwick::models {
namespace {

using Names = std::initializer_list<std::pair<std::int32_t, std::string_view>>;

// Linear search in which the first entry with an equal value wins. For example, 7 in a table
// without 7 gives "7".
std::string NameOf(std::int32_t value, Names names) {
  for (const auto& [v, name] : names) {
    if (v == value) return std::string(name);
  }
  return std::to_string(value);
}

// Zero gives the table's zero name, such as "None", or "0" if the table has none. Otherwise the
// names of all contained flags are joined in table order, not bit order. For example, SiteFeatures
// 20 gives "EnableHttp2, EnableGrpc".
std::string FlagsNameOf(std::int32_t value, Names names) {
  if (value == 0) return NameOf(0, names);
  std::string out;
  std::int32_t rest = value;
  for (const auto& [v, name] : names) {
    // Zero entries are skipped here, so "None" never appears inside a list.
    if (v != 0 && (value & v) == v) {
      if (!out.empty()) out += ", ";
      out += name;
      rest &= ~v;
    }
  }
  // Any leftover bit makes the whole value print as a number. For example, 33 gives "33" and not
  // "RequireHttps" plus a remainder.
  if (rest != 0) return std::to_string(value);
  return out;
}

}  // namespace

std::string ToString(ResourceStatusModel value) {
  return NameOf(static_cast<std::int32_t>(value),
                {{0, "Unknown"}, {1, "Enabled"}, {2, "Disabled"}});
}

std::string ToString(WafActionModel value) {
  return NameOf(static_cast<std::int32_t>(value), {{0, "Allow"}, {1, "Drop"}, {2, "Log"}});
}

std::string ToString(SiteFeatures value) {
  return FlagsNameOf(static_cast<std::int32_t>(value),
                     {{0, "None"},
                      {1, "RequireHttps"},
                      {2, "RequireTls13"},
                      {4, "EnableHttp2"},
                      {8, "EnableWebSockets"},
                      {16, "EnableGrpc"},
                      {64, "IgnoreOriginCertificateVerification"}});
}

std::string ToString(WorkerStatusModel value) {
  // Worker status is read as flags, so 5 gives "Connected, Healthy".
  return FlagsNameOf(static_cast<std::int32_t>(value), {{0, "Unknown"},
                                                        {1, "Connected"},
                                                        {2, "Starting"},
                                                        {4, "Healthy"},
                                                        {8, "Degraded"},
                                                        {16, "Offline"}});
}

std::string ToString(NotificationEventTypeModel value) {
  return NameOf(
      static_cast<std::int32_t>(value),
      {{0, "SiteConfigUpdated"}, {1, "CertificateUpdated"}, {2, "WorkerReconcileRequested"}});
}

// 3 gives "Controller, FrontendWorker".
std::string ToString(NodeRoleModel value) {
  return FlagsNameOf(static_cast<std::int32_t>(value),
                     {{0, "None"}, {1, "Controller"}, {2, "FrontendWorker"}});
}

}  // namespace tallwick::models
