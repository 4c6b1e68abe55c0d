#pragma once

// Where the router's endpoints come from. A source hands out immutable snapshots and a version
// (its change token): the version changes whenever the set does, so a reader compares versions
// instead of sets. A publisher replaces the whole set at once; readers holding the previous set
// keep it until they let go.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/concurrency/snapshot_cell.h"
#include "platform/http/server/routing/endpoint.h"

namespace tallwick::platform::http {

class EndpointDataSource {
 public:
  virtual ~EndpointDataSource() = default;
  // Read before Endpoints(): a set read after a version is at least as new as that version.
  virtual std::uint64_t Version() const noexcept = 0;
  // The current endpoints in registration order; never null.
  virtual std::shared_ptr<const EndpointList> Endpoints() const = 0;
};

// A fixed set.
class StaticEndpointDataSource final : public EndpointDataSource {
 public:
  explicit StaticEndpointDataSource(EndpointList endpoints);
  std::uint64_t Version() const noexcept override { return 1; }
  std::shared_ptr<const EndpointList> Endpoints() const override { return endpoints_; }

 private:
  std::shared_ptr<const EndpointList> endpoints_;
};

// A set that its owner replaces (the proxy engine publishes its routes here).
class DynamicEndpointDataSource final : public EndpointDataSource {
 public:
  explicit DynamicEndpointDataSource(EndpointList endpoints = {});
  std::uint64_t Version() const noexcept override;
  std::shared_ptr<const EndpointList> Endpoints() const override;
  // Replaces the set; safe from any thread.
  void Publish(EndpointList endpoints);

 private:
  concurrency::SnapshotCell<const EndpointList> endpoints_;
};

// The sets of several sources, one after the other (earlier sources register first).
class CompositeEndpointDataSource final : public EndpointDataSource {
 public:
  explicit CompositeEndpointDataSource(std::vector<std::shared_ptr<EndpointDataSource>> sources);
  std::uint64_t Version() const noexcept override;
  std::shared_ptr<const EndpointList> Endpoints() const override;

 private:
  std::vector<std::shared_ptr<EndpointDataSource>> sources_;
};

}  // namespace tallwick::platform::http
