/*
 * Caches one compiled EndpointTable per source version. A reader takes the cached table when its
 * version is current; otherwise a thread compiles a new one under the mutex and the others reuse
 * it. A request keeps the table its endpoint came from alive through the context.
 */
#include "platform/http/server/routing/router.h"

#include "platform/core/errors.h"

namespace tallwick::platform::http {

Router::Router(std::shared_ptr<EndpointDataSource> source) : source_(std::move(source)) {
  if (!source_) throw ArgumentError("source", "The router needs an endpoint data source.");
}

std::shared_ptr<const Router::CompiledTable> Router::Compiled() const {
  // Source versions only grow: a table compiled for a later version than the one read here is
  // at least as new.
  const std::uint64_t version = source_->Version();
  std::shared_ptr<const CompiledTable> compiled = compiled_.Read();
  if (compiled && compiled->source_version >= version) return compiled;
  std::lock_guard lock(compile_mutex_);
  // Read again under the lock: another thread may have compiled while this one waited, and without
  // this check the table would be compiled twice.
  compiled = compiled_.Load();
  if (!compiled || compiled->source_version < version) {
    compiled = std::make_shared<const CompiledTable>(version, *source_->Endpoints());
    compiled_.Store(compiled);
  }
  return compiled;
}

std::shared_ptr<const EndpointTable> Router::CurrentTable() const {
  std::shared_ptr<const CompiledTable> compiled = Compiled();
  const EndpointTable* const table = &compiled->table;
  // The aliasing constructor shares ownership of the whole CompiledTable while pointing at its
  // table member.
  return std::shared_ptr<const EndpointTable>(std::move(compiled), table);
}

void Router::Route(HttpContext& context) const {
  std::shared_ptr<const CompiledTable> compiled = Compiled();
  const HttpRequest& request = context.Request();
  const Endpoint* endpoint =
      compiled->table.Match(request.method, request.authority, request.path, &context.Values());
  context.SetEndpoint(endpoint);
  if (endpoint != nullptr) context.SetEndpointOwner(std::move(compiled));
}

}  // namespace tallwick::platform::http
