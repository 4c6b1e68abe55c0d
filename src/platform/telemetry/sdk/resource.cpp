/*
 * Builds the attribute lists that describe the process. Set is the one write path: it overwrites
 * an existing key in place or appends a new one, so keys keep the order of their first appearance.
 * CreateDefaultResource layers the SDK defaults, the parsed OTEL_RESOURCE_ATTRIBUTES and then
 * OTEL_SERVICE_NAME. ResourceBuilder starts from that result and applies further Sets, so its
 * later calls override anything from the environment.
 */
#include "platform/telemetry/sdk/resource.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/core/guid.h"
#include "platform/core/text.h"

namespace tallwick::platform::telemetry::sdk {

namespace {

constexpr std::string_view kServiceName = "service.name";

// A duplicate key replaces the value at the key's original position rather than adding a second
// entry.
void Set(Attributes& attributes, std::string_view key, StoredTagValue value) {
  const auto existing = std::find_if(attributes.begin(), attributes.end(),
                                     [key](const StoredTag& tag) { return tag.key == key; });
  if (existing != attributes.end()) {
    existing->value = std::move(value);
  } else {
    attributes.push_back(StoredTag{std::string(key), std::move(value)});
  }
}

// -1 marks a character that is not a hex digit.
int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after '%', so a trailing "%" or "%4" rejects the whole value.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2C", this gives 2*16+12 = 44, the comma character.
    decoded.push_back(static_cast<char>(high * 16 + low));
    // Skips the two hex digits; the loop's ++i then moves past the last one.
    i += 2;
  }
  return decoded;
}

// readlink does not NUL-terminate, so the returned length bounds the string, and size()-1 keeps
// the last byte zero. "/usr/bin/worker" gives "worker"; on failure, the process's short invocation
// name is used.
std::string ExecutableName() {
  std::array<char, 4096> path{};
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length > 0) {
    return std::filesystem::path(std::string(path.data(), static_cast<std::size_t>(length)))
        .filename()
        .string();
  }
  return program_invocation_short_name;
}

}  // namespace

// getenv needs a NUL-terminated name, hence the copy into std::string.
std::optional<std::string> ReadProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Built on a copy of `older`, so neither input changes.
Resource Merge(const Resource& older, const Resource& newer) {
  Resource merged = older;
  for (const StoredTag& tag : newer.attributes)
    Set(merged.attributes, tag.key, tag.value);
  return merged;
}

// "a=1, b = x%2Cy ,c" splits on commas before decoding, giving a="1" and b="x,y"; "c" lacks '='
// and is skipped. A repeated key keeps its first position and takes the last value.
Attributes ParseResourceAttributes(std::string_view text) {
  Attributes attributes;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    // After the last pair, or after a trailing comma, the rest becomes empty and ends the loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);

    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (pair.find('=', equals + 1) != std::string_view::npos) continue;
    const std::string_view key = TrimWhiteSpace(pair.substr(0, equals));
    const std::optional<std::string> value = PercentDecode(TrimWhiteSpace(pair.substr(equals + 1)));
    // An empty value is kept: "k=" sets k to "".
    if (key.empty() || !value) continue;
    Set(attributes, key, *value);
  }
  return attributes;
}

Resource CreateDefaultResource(const EnvironmentReader& environment) {
  Resource resource{{
      {std::string(kServiceName), "unknown_service:" + ExecutableName()},
      {"telemetry.sdk.name", std::string(kSdkName)},
      {"telemetry.sdk.language", std::string(kSdkLanguage)},
      {"telemetry.sdk.version", std::string(kSdkVersion)},
  }};
  // Parsed attributes override the SDK defaults, service.name included.
  if (const auto attributes = environment("OTEL_RESOURCE_ATTRIBUTES")) {
    resource = Merge(resource, Resource{ParseResourceAttributes(*attributes)});
  }
  // A blank OTEL_SERVICE_NAME is ignored, leaving any earlier service.name in place.
  if (const auto service = environment("OTEL_SERVICE_NAME"); service && !IsBlank(*service)) {
    Set(resource.attributes, kServiceName, std::string(TrimWhiteSpace(*service)));
  }
  return resource;
}

ResourceBuilder ResourceBuilder::CreateDefault(const EnvironmentReader& environment) {
  return ResourceBuilder(CreateDefaultResource(environment));
}

ResourceBuilder& ResourceBuilder::AddService(std::string_view name,
                                             std::optional<std::string_view> version,
                                             std::optional<std::string_view> instance_id) {
  Set(resource_.attributes, kServiceName, std::string(name));
  if (version) Set(resource_.attributes, "service.version", std::string(*version));
  // Overwrites any instance id set earlier, including one from the environment; each call without
  // an id generates a new GUID.
  Set(resource_.attributes, "service.instance.id",
      instance_id ? std::string(*instance_id) : Guid::NewGuid().ToString());
  return *this;
}

ResourceBuilder& ResourceBuilder::AddAttribute(std::string_view key, StoredTagValue value) {
  Set(resource_.attributes, key, std::move(value));
  return *this;
}

ResourceBuilder& ResourceBuilder::AddAttributes(const Attributes& attributes) {
  // Same effect as a Set per attribute, done through Merge on a copy of the resource.
  resource_ = Merge(resource_, Resource{attributes});
  return *this;
}

}  // namespace tallwick::platform::telemetry::sdk
