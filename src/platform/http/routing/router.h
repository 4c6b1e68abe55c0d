#pragma once

// Selects the endpoint of each request from an endpoint data source. The source's current set is
// compiled into an EndpointTable once per version (under a lock taken only when the version
// changed); each I/O thread keeps the table it last used behind a reference count of its own, so
// the request path neither locks nor contends on a shared counter.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/http/http_context.h"
#include "platform/http/routing/endpoint_data_source.h"
#include "platform/http/routing/endpoint_table.h"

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
  // The current table and an owner whose reference count belongs to this thread.
  const EndpointTable& ThreadTable(std::shared_ptr<const void>& owner) const;

  std::shared_ptr<EndpointDataSource> source_;
  const std::uint64_t id_;
  mutable std::mutex compile_mutex_;
  mutable std::uint64_t compiled_version_ = 0;
  mutable std::shared_ptr<const EndpointTable> compiled_;
};

}  // namespace tallwick::platform::http
