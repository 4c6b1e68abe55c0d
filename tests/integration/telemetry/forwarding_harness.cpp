/*
 * Helpers for the telemetry tests: a bootstrap carrying a forwarding switch, environment for short
 * export schedules, readers over decoded OTLP JSON, a resident-memory probe and a burst of proxied
 * requests. The readers return an empty array or an empty string for a missing or mistyped member,
 * so walks over sparse documents simply skip what is absent. ForEachItem drives the walk from
 * resources through scopes to items, passes each resource to ExportedResources::Note and each item
 * to the visitor.
 */
#include "integration/telemetry/forwarding_harness.h"

#include <fstream>

#include "fixtures/child_process.h"
#include "integration/sync/sync_harness.h"

namespace tallwick::sync_it {

namespace json = boost::json;

std::string Bootstrap(std::int64_t config, const std::string& upstream, bool forwarding) {
  std::string document = BootstrapJson(config, 2, {"shop.example"}, upstream);
  // Splices the Telemetry object in by replacing the final Certificates member, which
  // BootstrapJson writes last, together with the closing brace.
  const std::string tail = R"("Certificates":[]})";
  document.replace(document.rfind(tail), tail.size(),
                   std::string(R"("Certificates":[],"Telemetry":{"EnableWorkerForwarding":)") +
                       (forwarding ? "true" : "false") + "}}");
  return document;
}

std::map<std::string, std::string> FastExports() {
  return {{"Worker__RegionCode", "eu-west"},
          {"OTEL_METRIC_EXPORT_INTERVAL", "300"},
          {"OTEL_BSP_SCHEDULE_DELAY", "100"},
          {"OTEL_BLRP_SCHEDULE_DELAY", "100"}};
}

const json::array& Items(const json::object& owner, std::string_view key) {
  // One shared empty array, returned by reference when the member is absent or not an array, so
  // callers can range over the result without checks.
  static const json::array kNone;
  const json::value* items = owner.if_contains(key);
  return items && items->is_array() ? items->as_array() : kNone;
}

const json::array& Items(const json::value& owner, std::string_view key) {
  static const json::array kNone;
  return owner.is_object() ? Items(owner.as_object(), key) : kNone;
}

std::string Text(const json::value& owner, std::string_view key) {
  const json::value* text = owner.is_object() ? owner.as_object().if_contains(key) : nullptr;
  return text && text->is_string() ? std::string(text->as_string()) : std::string();
}

std::string StringAttribute(const json::value& owner, std::string_view key) {
  for (const json::value& attribute : Items(owner, "attributes")) {
    if (Text(attribute, "key") != key) continue;
    return Text(attribute.at("value"), "string_value");
  }
  return {};
}

void ExportedResources::Note(const json::value& resource_signal) {
  const json::value* resource =
      resource_signal.is_object() ? resource_signal.as_object().if_contains("resource") : nullptr;
  if (!resource) return;
  // A resource lacking the attribute adds "" to the set.
  service_names.insert(StringAttribute(*resource, "service.name"));
  instance_ids.insert(StringAttribute(*resource, "service.instance.id"));
}

void ForEachItem(const json::object& request, std::string_view resources_key,
                 std::string_view scopes_key, std::string_view items_key,
                 ExportedResources& resources,
                 const std::function<void(const std::string&, const json::value&)>& visit) {
  for (const json::value& resource_entry : Items(request, resources_key)) {
    resources.Note(resource_entry);
    for (const json::value& scope_entry : Items(resource_entry, scopes_key)) {
      // The scope name is "" when a scope entry has no "scope" member.
      const json::value* scope = scope_entry.as_object().if_contains("scope");
      const std::string scope_name = scope ? Text(*scope, "name") : std::string();
      for (const json::value& item : Items(scope_entry, items_key))
        visit(scope_name, item);
    }
  }
}

long ResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // A line such as "VmRSS:    1234 kB" gives 1234, since stol skips the leading spaces and stops
    // at the unit; -1 means no such line could be read.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int ProxiedBurst(int count) {
  const testing::CommandResult r = testing::RunCommand(
      "/usr/bin/curl",
      {"-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}\n", "-H",
       "Host: shop.example", "http://127.0.0.1/orders/[1-" + std::to_string(count) + "]"},
      std::chrono::seconds(90));
  int ok = 0;
  // With bodies sent to /dev/null the output holds only the codes, so each "200" found is one
  // successful request.
  for (std::size_t at = r.output.find("200"); at != std::string::npos;
       at = r.output.find("200", at + 1))
    ++ok;
  return ok;
}

}  // namespace tallwick::sync_it
