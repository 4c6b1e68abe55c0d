/*
 * Checks how the SDK builds the resource that describes a process: its default attributes, what
 * OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME add or replace, how two resources merge, and what
 * ResourceBuilder layers on top. Each test passes an injected environment reader instead of the
 * real process environment, so results do not depend on the machine, and reads attributes back
 * through Get and Text.
 */
#include "platform/telemetry/sdk/resource.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/core/guid.h"

namespace tallwick::platform::telemetry::sdk {
namespace {

using Environment = std::map<std::string, std::string, std::less<>>;

// Serves a fixed map as the reader the SDK calls for each variable name; an unset name yields
// nullopt, so an absent variable differs from one set to an empty string. The std::less<>
// comparator is what lets find take the string_view directly.
EnvironmentReader Reader(Environment environment) {
  return [environment = std::move(environment)](std::string_view name) {
    const auto found = environment.find(name);
    return found == environment.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
}

// Linear scan that returns the first attribute with that key, or nullopt when none has it.
std::optional<StoredTagValue> Get(const Resource& resource, std::string_view key) {
  for (const StoredTag& tag : resource.attributes) {
    if (tag.key == key) return tag.value;
  }
  return std::nullopt;
}

// Yields the literal "<absent>" for a missing key, which the environment cases use for keys that
// must be dropped; std::get throws bad_variant_access if the stored value is not a string.
std::string Text(const Resource& resource, std::string_view key) {
  const auto value = Get(resource, key);
  return value ? std::get<std::string>(*value) : "<absent>";
}

// With an empty environment there are exactly four attributes, three telemetry.sdk ones and a
// service.name of "unknown_service:" followed by the executable's name, so this expectation
// changes if the test binary is renamed.
TEST(Resource, DefaultsNameTheSdkAndAnUnknownServiceOfThisExecutable) {
  const Resource resource = CreateDefaultResource(Reader({}));
  EXPECT_EQ(Text(resource, "service.name"), "unknown_service:unit_telemetry_sdk");
  EXPECT_EQ(Text(resource, "telemetry.sdk.name"), "tallwick");
  EXPECT_EQ(Text(resource, "telemetry.sdk.language"), "cpp");
  EXPECT_EQ(Text(resource, "telemetry.sdk.version"), std::string(kSdkVersion));
  EXPECT_EQ(resource.attributes.size(), 4u);
}

struct EnvironmentCase {
  const char* title;
  Environment environment;
  std::map<std::string, std::string> expected;  // "<absent>" for a key that must not be there
};

// Trace of the malformed case: "bare" has no '=', "=no-key" has an empty key, "two=equal=signs" a
// second '=', "%zz" is not hex and "%4" ends mid-escape, so all five are dropped; "  spaced  =  v
// " is trimmed on both sides, the empty entry between the commas is skipped, "empty=" keeps an
// empty value, and pairs after a bad one still apply.
TEST(Resource, EnvironmentVariables) {
  const EnvironmentCase cases[] = {
      {"pairs",
       {{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod,host.name=w1"}},
       {{"deployment.environment", "prod"}, {"host.name", "w1"}}},
      {"service.name from the attributes",
       {{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attributes"}},
       {{"service.name", "from-attributes"}}},
      {"OTEL_SERVICE_NAME wins",
       {{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attributes"},
        {"OTEL_SERVICE_NAME", "named"}},
       {{"service.name", "named"}}},
      {"a blank OTEL_SERVICE_NAME is not set",
       {{"OTEL_SERVICE_NAME", "  "}},
       {{"service.name", "unknown_service:unit_telemetry_sdk"}}},
      {"the SDK's attributes can be overridden",
       {{"OTEL_RESOURCE_ATTRIBUTES", "telemetry.sdk.language=other"}},
       {{"telemetry.sdk.language", "other"}}},
      {"percent-decoding",
       {{"OTEL_RESOURCE_ATTRIBUTES", "note=hello%20world%2C%3Dx%2f,utf8=caf%C3%A9"}},
       {{"note", "hello world,=x/"}, {"utf8", "caf\xC3\xA9"}}},
      {"malformed pairs are ignored, the others stand",
       {{"OTEL_RESOURCE_ATTRIBUTES",
         "bare,=no-key,two=equal=signs,broken=%zz,cut=%4,ok=yes,  spaced  =  v  ,,empty="}},
       {{"ok", "yes"},
        {"spaced", "v"},
        {"empty", ""},
        {"bare", "<absent>"},
        {"two", "<absent>"},
        {"broken", "<absent>"},
        {"cut", "<absent>"}}},
      {"a repeated key keeps its last value",
       {{"OTEL_RESOURCE_ATTRIBUTES", "k=1,k=2"}},
       {{"k", "2"}}},
  };
  for (const EnvironmentCase& test : cases) {
    SCOPED_TRACE(test.title);
    const Resource resource = CreateDefaultResource(Reader(test.environment));
    for (const auto& [key, value] : test.expected)
      EXPECT_EQ(Text(resource, key), value) << key;
    // No case may leave an attribute with an empty key, which "=no-key" would otherwise produce.
    EXPECT_FALSE(Get(resource, "").has_value());
  }
}

// Worked example: older is [a=1, b=2] and newer is [c=true, a=override]; a keeps its first
// position but takes the newer value, b is untouched and c is appended, giving [a=override, b=2,
// c=true].
TEST(Resource, MergeLetsTheLaterAttributesWinAndKeepsTheOrder) {
  const Resource older{{{"a", std::string("1")}, {"b", std::int64_t{2}}}};
  const Resource newer{{{"c", true}, {"a", std::string("override")}}};
  const Resource merged = Merge(older, newer);
  EXPECT_EQ(merged.attributes,
            (Attributes{{"a", std::string("override")}, {"b", std::int64_t{2}}, {"c", true}}));
}

// AddService replaces the service.name from OTEL_SERVICE_NAME, while the environment's other
// attributes and the SDK's own survive the builder's additions.
TEST(Resource, BuilderSetsTheServiceOverTheEnvironment) {
  const Resource resource =
      ResourceBuilder::CreateDefault(
          Reader({{"OTEL_SERVICE_NAME", "from-env"}, {"OTEL_RESOURCE_ATTRIBUTES", "region=eu"}}))
          .AddService("tallwick-worker", "1.2.3.0")
          .AddAttribute("service.instance.id", std::string("worker-7"))
          .Build();
  EXPECT_EQ(Text(resource, "service.name"), "tallwick-worker");
  EXPECT_EQ(Text(resource, "service.version"), "1.2.3.0");
  EXPECT_EQ(Text(resource, "service.instance.id"), "worker-7");
  EXPECT_EQ(Text(resource, "region"), "eu");
  EXPECT_EQ(Text(resource, "telemetry.sdk.name"), "tallwick");
}

// Two builds from the same input must differ in service.instance.id, which must parse as a Guid;
// AddService without a version adds no service.version.
TEST(Resource, BuilderGeneratesAnInstanceIdPerResourceWithoutAVersionWhenNoneIsGiven) {
  const Resource first = ResourceBuilder::CreateDefault(Reader({})).AddService("svc").Build();
  const Resource second = ResourceBuilder::CreateDefault(Reader({})).AddService("svc").Build();
  EXPECT_FALSE(Get(first, "service.version").has_value());
  EXPECT_TRUE(Guid::TryParse(Text(first, "service.instance.id")).has_value());
  EXPECT_NE(Text(first, "service.instance.id"), Text(second, "service.instance.id"));
}

}  // namespace
}  // namespace tallwick::platform::telemetry::sdk
