#pragma once

// What the three OTLP encoders share: attributes, resource, scope, ids, and the grouping of a
// batch by instrumentation scope. Included by the encoders' .cpp files only (it brings protobuf's
// generated headers).

#include <google/protobuf/arena.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "platform/telemetry/export_data.h"

namespace tallwick::platform::telemetry::otlp::detail {

namespace pb_common = ::opentelemetry::proto::common::v1;
namespace pb_resource = ::opentelemetry::proto::resource::v1;

// An arena for one request: its first block holds a typical batch, so building the request
// allocates a few blocks instead of many small ones.
google::protobuf::ArenaOptions RequestArenaOptions();

void SetAnyValue(const StoredTagValue& value, pb_common::AnyValue& out);
void AddAttributes(const Attributes& attributes,
                   google::protobuf::RepeatedPtrField<pb_common::KeyValue>& out);
void SetResource(const Resource& resource, pb_resource::Resource& out);
void SetScope(const InstrumentationScope& scope, pb_common::InstrumentationScope& out);

// An id's bytes as a protobuf bytes value.
template <std::size_t N>
std::string IdBytes(const std::array<std::uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

// The scope entry (ScopeSpans, ScopeMetrics, ScopeLogs) of each distinct scope, made on first
// sight under `parent` by `add` and filled in by SetScope. A batch holds few scopes, so a linear
// search beats hashing.
template <typename ScopeEntry>
class ScopeGroups {
 public:
  template <typename Add>
  ScopeEntry& For(const InstrumentationScope& scope, Add&& add) {
    for (const auto& [known, entry] : groups_)
      if (*known == scope) return *entry;
    ScopeEntry* entry = add();
    SetScope(scope, *entry->mutable_scope());
    groups_.emplace_back(&scope, entry);
    return *entry;
  }

 private:
  std::vector<std::pair<const InstrumentationScope*, ScopeEntry*>> groups_;
};

}  // namespace tallwick::platform::telemetry::otlp::detail
