#pragma once

// What the telemetry tests of the real binary share: the synchronisation tests' world with
// telemetry settings in its bootstrap, short export schedules, readers of the decoded OTLP
// documents, and bursts of proxied requests.

#include <sys/types.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tallwick::sync_it {

inline constexpr const char* kReconfiguredOn =
    "Telemetry pipeline reconfigured: forwarding enabled";
inline constexpr const char* kReconfiguredOff =
    "Telemetry pipeline reconfigured: forwarding disabled (providers torn down).";

// The harness's bootstrap (one site, "shop.example", to `upstream`) with its forwarding switch.
std::string Bootstrap(std::int64_t config, const std::string& upstream, bool forwarding);

// Short export schedules through the standard variables, and the region "eu-west".
std::map<std::string, std::string> FastExports();

// A member that may be absent (the decoder writes only what was on the wire): the array, or an
// empty one; the text, or "".
const boost::json::array& Items(const boost::json::object& owner, std::string_view key);
const boost::json::array& Items(const boost::json::value& owner, std::string_view key);
std::string Text(const boost::json::value& owner, std::string_view key);
// The string value of the attribute `key` of `owner`'s "attributes", or "".
std::string StringAttribute(const boost::json::value& owner, std::string_view key);

// The service names and instance ids of the resources of decoded exports.
struct ExportedResources {
  std::set<std::string> service_names;
  std::set<std::string> instance_ids;

  // Notes the "resource" of one resource_spans, resource_metrics or resource_logs entry.
  void Note(const boost::json::value& resource_signal);
};

// Calls `visit(scope name, item)` for every item (span, log record) of a decoded request, walking
// its `resources_key` ("resource_spans"), their `scopes_key` ("scope_spans") and their
// `items_key` ("spans"); notes each resource in `resources`.
void ForEachItem(const boost::json::object& request, std::string_view resources_key,
                 std::string_view scopes_key, std::string_view items_key,
                 ExportedResources& resources,
                 const std::function<void(const std::string&, const boost::json::value&)>& visit);

long ResidentKilobytes(pid_t pid);

// GETs http://127.0.0.1/orders/1..count with Host "shop.example" through one curl run; how many
// answered 200.
int ProxiedBurst(int count);

}  // namespace tallwick::sync_it
