#pragma once

// The resource that describes this process to the telemetry back end: the SDK's own attributes,
// the service, and what the standard environment variables add. Later attributes take
// precedence over earlier ones with the same key.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/telemetry/export_data.h"

namespace tallwick::platform::telemetry::sdk {

inline constexpr std::string_view kSdkName = "tallwick";
inline constexpr std::string_view kSdkLanguage = "cpp";
inline constexpr std::string_view kSdkVersion = "1.0.0";

// Reads an environment variable; nullopt when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
std::optional<std::string> ReadProcessEnvironment(std::string_view name);

// `older` with every attribute of `newer` set on it: a key already present keeps its place and
// takes the newer value; new keys follow in their order.
Resource Merge(const Resource& older, const Resource& newer);

// The attributes of an OTEL_RESOURCE_ATTRIBUTES value: comma-separated key=value pairs, white
// space around keys and values trimmed, values percent-decoded. A pair without "=", with an
// empty key, with a second "=" or with a broken escape is ignored; the others stand.
Attributes ParseResourceAttributes(std::string_view text);

// The SDK's attributes (service.name "unknown_service:" and the executable's name,
// telemetry.sdk.name, .language, .version), then OTEL_RESOURCE_ATTRIBUTES, then a non-blank
// OTEL_SERVICE_NAME as service.name.
Resource CreateDefaultResource(const EnvironmentReader& environment = ReadProcessEnvironment);

// Builds a resource from the default one:
//   ResourceBuilder::CreateDefault().AddService("tallwick-worker", version)
//       .AddAttribute("service.instance.id", worker_name).Build();
class ResourceBuilder {
 public:
  static ResourceBuilder CreateDefault(
      const EnvironmentReader& environment = ReadProcessEnvironment);

  // service.name, service.version when given, and service.instance.id: the given id, or a new
  // random GUID.
  ResourceBuilder& AddService(std::string_view name,
                              std::optional<std::string_view> version = std::nullopt,
                              std::optional<std::string_view> instance_id = std::nullopt);
  ResourceBuilder& AddAttribute(std::string_view key, StoredTagValue value);
  ResourceBuilder& AddAttributes(const Attributes& attributes);

  const Resource& Build() const noexcept { return resource_; }

 private:
  explicit ResourceBuilder(Resource resource) : resource_(std::move(resource)) {}

  Resource resource_;
};

}  // namespace tallwick::platform::telemetry::sdk
