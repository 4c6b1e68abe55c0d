/*
 * Fills OTLP protobuf message objects from a batch's stored data: arena options for one request, a
 * tag value as an AnyValue, a tag list as KeyValue entries, a resource's attributes and a scope's
 * name and version. AddAttributes calls SetAnyValue for each tag, and SetResource calls
 * AddAttributes.
 */
#include "platform/telemetry/otlp/otlp_proto_common.h"

#include <type_traits>
#include <variant>

namespace tallwick::platform::telemetry::otlp::detail {

google::protobuf::ArenaOptions RequestArenaOptions() {
  google::protobuf::ArenaOptions options;
  // The first block is 64 KiB; later blocks grow up to 1 MiB each.
  options.start_block_size = 64 * 1024;
  options.max_block_size = 1024 * 1024;
  return options;
}

void SetAnyValue(const StoredTagValue& value, pb_common::AnyValue& out) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Every alternative not matched by the three checks is written as a double.
        if constexpr (std::is_same_v<V, std::string>) {
          out.set_string_value(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.set_bool_value(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out.set_int_value(v);
        } else {
          out.set_double_value(v);
        }
      },
      value);
}

void AddAttributes(const Attributes& attributes,
                   google::protobuf::RepeatedPtrField<pb_common::KeyValue>& out) {
  // Entries already in `out` are kept, so room is reserved for them plus the new ones.
  out.Reserve(out.size() + static_cast<int>(attributes.size()));
  for (const StoredTag& tag : attributes) {
    pb_common::KeyValue* key_value = out.Add();
    key_value->set_key(std::string(tag.key.View()));
    SetAnyValue(tag.value, *key_value->mutable_value());
  }
}

void SetResource(const Resource& resource, pb_resource::Resource& out) {
  AddAttributes(resource.attributes, *out.mutable_attributes());
}

void SetScope(const InstrumentationScope& scope, pb_common::InstrumentationScope& out) {
  out.set_name(std::string(scope.name.View()));
  // An empty version is left unset, so the field is absent on the wire.
  if (!scope.version.empty()) out.set_version(std::string(scope.version.View()));
}

}  // namespace tallwick::platform::telemetry::otlp::detail
