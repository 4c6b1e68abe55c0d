#pragma once

// Selects the endpoint of each request from an endpoint data source. The source's current set is
// compiled into an EndpointTable once per version (under a lock taken only when the version
// changed) and published in a SnapshotCell, so the request path neither locks nor contends on a
// shared counter.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/concurrency/snapshot_cell.h"
#include "platform/http/server/http_context.h"
#include "platform/http/server/routing/endpoint_data_source.h"
#include "platform/http/server/routing/endpoint_table.h"

namespace tallwick::platform::http {

class Router {
 public:
  explicit Router(std::shared_ptr<EndpointDataSource> source);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Selects the endpoint for the context's request and stores it in the context (SetEndpoint,
  // SetEndpointOwner with the table it came from, the route values in Values()). Leaves the
  // context without an endpoint when none fits.
  void Route(HttpContext& context) const;

  // The table for the source's current version, kept alive by the returned owner.
  std::shared_ptr<const EndpointTable> CurrentTable() const;

 private:
  struct CompiledTable {
    CompiledTable(std::uint64_t version, const EndpointList& endpoints)
        : source_version(version), table(endpoints) {}
    std::uint64_t source_version;
    EndpointTable table;
  };

  // The table of the source's current version (or a newer one).
  std::shared_ptr<const CompiledTable> Compiled() const;

  std::shared_ptr<EndpointDataSource> source_;
  mutable std::mutex compile_mutex_;
  mutable concurrency::SnapshotCell<const CompiledTable> compiled_{nullptr};
};

}  // namespace tallwick::platform::http
