/*
 * Binds the "Worker" configuration section onto WorkerOptions and copies the result into the
 * frozen ResolvedWorkerOptions. Binding walks a fixed list of keys, and each helper writes its
 * target only when the key carries a value, so absent keys keep the defaults set in WorkerOptions.
 * Text keys take any value, empty included. Durations, the region id and the roles skip an empty
 * value and convert the rest, throwing on bad input. ToString renders the resolved options field
 * by field for diagnostics.
 */
#include "worker/host/worker_options.h"

#include <unistd.h>

#include <array>
#include <climits>

#include "platform/config/configuration.h"
#include "platform/config/value_conversion.h"

namespace tallwick::worker::host {
namespace {

namespace config = platform::config;

// The names and values ConvertFlags may use when parsing Roles: None, Controller and
// FrontendWorker are 0, 1 and 2, so the two non-zero roles occupy separate bits.
constexpr std::array<config::EnumMember, 3> kNodeRoleMembers{{
    {"None", 0},
    {"Controller", 1},
    {"FrontendWorker", 2},
}};

// The type name ConvertFlags is given for Roles, as it appears in a conversion error's message.
constexpr std::string_view kNodeRoleTypeName = "Tallwick.Models.NodeRoleModel";

// Binds one key of the section: `apply` runs with the key's value and its configuration path when
// the key is present with a value.
template <class Apply>
void WithValue(const config::ConfigurationSection& section, std::string_view key, Apply&& apply) {
  const config::ConfigurationSection child = section.GetSection(key);
  // A missing key, or one without a value of its own, leaves the target untouched.
  if (auto value = child.Value()) apply(*value, child.Path());
}

void BindText(const config::ConfigurationSection& s, std::string_view key, std::string& target) {
  // Assigns even an empty value: Pool set to "" becomes "", replacing "default".
  WithValue(s, key, [&](const std::string& v, const std::string&) { target = v; });
}

void BindText(const config::ConfigurationSection& s, std::string_view key,
              std::optional<std::string>& target) {
  WithValue(s, key, [&](const std::string& v, const std::string&) { target = v; });
}

void BindDuration(const config::ConfigurationSection& s, std::string_view key, TimeSpan& target) {
  WithValue(s, key, [&](const std::string& v, const std::string& path) {
    // An empty value keeps the default duration; any other value is converted and throws with the
    // key's path if it does not parse.
    if (!v.empty()) target = config::ConvertTimeSpan(v, path);
  });
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += ", ";
  out += name;
  out += " = ";
  out += value;
}

}  // namespace

// Built once on first call and shared. WorkerOptions copies it, so appending configured keys
// leaves the defaults unchanged.
const std::vector<std::string>& DefaultRedactedQueryStringKeys() {
  static const std::vector<std::string> keys{
      "token",         "access_token",  "id_token",  "refresh_token",
      "password",      "passwd",        "pwd",       "secret",
      "client_secret", "key",           "api_key",   "apikey",
      "auth",          "authorization", "signature", "sig"};
  return keys;
}

std::string WorkerOptions::DefaultWorkerName() {
  // The buffer is zero-filled and the call is given one byte less than its size, so the name stays
  // null-terminated even when gethostname truncates it.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  std::string host(name);
  // Keeps only the first label: "node7.lan" becomes "node7".
  if (const auto dot = host.find('.'); dot != std::string::npos) host.erase(dot);
  return host;
}

void BindWorkerOptions(const config::ConfigurationSection& section, WorkerOptions& options) {
  // An absent section leaves every default in place.
  if (!section.Exists()) return;
  BindText(section, "ControllerBaseUrl", options.ControllerBaseUrl);
  BindText(section, "JoinToken", options.JoinToken);
  BindText(section, "WorkerName", options.WorkerName);
  WithValue(section, "RegionId", [&](const std::string& v, const std::string& path) {
    // An empty RegionId keeps the default Guid.
    if (!v.empty()) options.RegionId = config::ConvertGuid(v, path);
  });
  BindText(section, "RegionCode", options.RegionCode);
  BindText(section, "Pool", options.Pool);
  WithValue(section, "Roles", [&](const std::string& v, const std::string& path) {
    if (!v.empty()) {
      options.Roles =
          config::ConvertFlags<NodeRoleModel>(v, path, kNodeRoleTypeName, kNodeRoleMembers);
    }
  });
  BindDuration(section, "GenerationPollInterval", options.GenerationPollInterval);
  BindText(section, "ClientCertificatePath", options.ClientCertificatePath);
  BindText(section, "ClientCertificateProtectionKey", options.ClientCertificateProtectionKey);
  BindText(section, "ControllerCaThumbprint", options.ControllerCaThumbprint);
  BindText(section, "ControllerCaPem", options.ControllerCaPem);
  BindDuration(section, "CertificateRenewalThreshold", options.CertificateRenewalThreshold);
  BindDuration(section, "CertificateRenewalPollInterval", options.CertificateRenewalPollInterval);
  BindDuration(section, "CertificateRenewalWarnThreshold", options.CertificateRenewalWarnThreshold);
  BindDuration(section, "CertificateRenewalErrorThreshold",
               options.CertificateRenewalErrorThreshold);
  BindText(section, "JoinBundle", options.JoinBundle);
  BindText(section, "JoinBundlePath", options.JoinBundlePath);
  BindText(section, "WorkerIdentityPath", options.WorkerIdentityPath);
  // Configured entries are appended after the defaults; a single value without children is
  // ignored, as are children without a value.
  for (const auto& child : section.GetSection("RedactedQueryStringKeys").GetChildren()) {
    if (auto value = child.Value()) options.RedactedQueryStringKeys.push_back(*value);
  }
}

// Copies every bound field except JoinBundle and JoinBundlePath, which have no resolved
// counterpart; the controller URL comes in already parsed.
ResolvedWorkerOptions::ResolvedWorkerOptions(platform::net::Uri controller_base_url,
                                             const WorkerOptions& o)
    : ControllerBaseUrl(std::move(controller_base_url)),
      JoinToken(o.JoinToken),
      WorkerName(o.WorkerName),
      RegionId(o.RegionId),
      RegionCode(o.RegionCode),
      Pool(o.Pool),
      Roles(o.Roles),
      GenerationPollInterval(o.GenerationPollInterval),
      ClientCertificatePath(o.ClientCertificatePath),
      ClientCertificateProtectionKey(o.ClientCertificateProtectionKey),
      ControllerCaThumbprint(o.ControllerCaThumbprint),
      ControllerCaPem(o.ControllerCaPem),
      CertificateRenewalThreshold(o.CertificateRenewalThreshold),
      CertificateRenewalPollInterval(o.CertificateRenewalPollInterval),
      CertificateRenewalWarnThreshold(o.CertificateRenewalWarnThreshold),
      CertificateRenewalErrorThreshold(o.CertificateRenewalErrorThreshold),
      WorkerIdentityPath(o.WorkerIdentityPath),
      RedactedQueryStringKeys(o.RedactedQueryStringKeys) {}

std::string ResolvedWorkerOptions::ToString() const {
  std::string out = "ResolvedWorkerOptions { ControllerBaseUrl = " + ControllerBaseUrl.ToString();
  AppendField(out, "WorkerName", WorkerName);
  AppendField(out, "RegionId", RegionId.ToString());
  AppendField(out, "RegionCode", RegionCode);
  AppendField(out, "Pool", Pool);
  AppendField(out, "Roles", models::ToString(Roles));
  AppendField(out, "GenerationPollInterval", GenerationPollInterval.ToString());
  AppendField(out, "ClientCertificatePath", ClientCertificatePath);
  // Unset optionals print empty, so an unset thumbprint and an empty one look the same.
  AppendField(out, "ControllerCaThumbprint", ControllerCaThumbprint.value_or(""));
  AppendField(out, "ControllerCaPem", ControllerCaPem.value_or(""));
  AppendField(out, "CertificateRenewalThreshold", CertificateRenewalThreshold.ToString());
  AppendField(out, "CertificateRenewalPollInterval", CertificateRenewalPollInterval.ToString());
  AppendField(out, "CertificateRenewalWarnThreshold", CertificateRenewalWarnThreshold.ToString());
  AppendField(out, "CertificateRenewalErrorThreshold", CertificateRenewalErrorThreshold.ToString());
  AppendField(out, "WorkerIdentityPath", WorkerIdentityPath);
  std::string keys = "[";
  for (const auto& k : RedactedQueryStringKeys) {
    // A separator goes before every key but the first: ["token", "sig"] renders as "[token, sig]".
    if (keys.size() > 1) keys += ", ";
    keys += k;
  }
  keys += "]";
  AppendField(out, "RedactedQueryStringKeys", keys);
  out += " }";
  return out;
}

}  // namespace tallwick::worker::host
