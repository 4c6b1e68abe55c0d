/*
 * Implements the three endpoint sources: a fixed set whose version stays 1, a set held in a
 * snapshot cell that Publish replaces whole, and a composite that concatenates its sources' sets
 * in order and sums their versions. Each set is a shared immutable list, so a reader keeps the one
 * it loaded even after a later publish.
 */
#include "platform/http/server/routing/endpoint_data_source.h"

#include "platform/core/errors.h"

namespace tallwick::platform::http {

StaticEndpointDataSource::StaticEndpointDataSource(EndpointList endpoints)
    : endpoints_(std::make_shared<const EndpointList>(std::move(endpoints))) {}

DynamicEndpointDataSource::DynamicEndpointDataSource(EndpointList endpoints)
    : endpoints_(std::make_shared<const EndpointList>(std::move(endpoints))) {}

std::uint64_t DynamicEndpointDataSource::Version() const noexcept {
  return endpoints_.Version();
}

std::shared_ptr<const EndpointList> DynamicEndpointDataSource::Endpoints() const {
  return endpoints_.Load();
}

void DynamicEndpointDataSource::Publish(EndpointList endpoints) {
  // Whoever sees the new version finds the new set (or a newer one).
  endpoints_.Store(std::make_shared<const EndpointList>(std::move(endpoints)));
}

CompositeEndpointDataSource::CompositeEndpointDataSource(
    std::vector<std::shared_ptr<EndpointDataSource>> sources)
    : sources_(std::move(sources)) {
  for (const auto& source : sources_) {
    // Checked once here so that Version and Endpoints can use every source without a null test.
    if (!source) throw ArgumentError("sources", "An endpoint data source is null.");
  }
}

std::uint64_t CompositeEndpointDataSource::Version() const noexcept {
  // Each version only grows, so their sum changes whenever one of them does.
  std::uint64_t sum = 0;
  for (const auto& source : sources_)
    sum += source->Version();
  return sum;
}

std::shared_ptr<const EndpointList> CompositeEndpointDataSource::Endpoints() const {
  // A new list on each call: the composite caches nothing and copies the endpoint pointers of
  // every source.
  auto combined = std::make_shared<EndpointList>();
  for (const auto& source : sources_) {
    const std::shared_ptr<const EndpointList> part = source->Endpoints();
    combined->insert(combined->end(), part->begin(), part->end());
  }
  return combined;
}

}  // namespace tallwick::platform::http
