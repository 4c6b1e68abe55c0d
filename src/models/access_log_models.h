#pragma once

// The access-log records: one immutable entry per request that went through the worker's
// pipeline, shipped to the controller in batches (POST worker/access-log/batch). Each record is
// built with all its members in table order and never changed afterwards; entries travel between
// threads as shared pointers to const.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/model_types.h"

namespace tallwick::models {

struct AccessLogWorker {
  std::optional<Guid> WorkerId;
  Text Region;
  Text Pool;

  std::string ToString() const;
  // Appends the text form to out.
  void AppendTo(std::string& out) const;
};

struct AccessLogRequest {
  Text Host;
  Text Method;
  Text Path;
  Text Query;
  Text Protocol;
  Text ClientIp;
  Text UserAgent;
  std::optional<std::int64_t> Bytes;
  Text Referer = std::nullopt;

  std::string ToString() const;
  // Appends the text form to out.
  void AppendTo(std::string& out) const;
};

struct AccessLogResponse {
  std::int32_t Status = 0;
  double DurationMs = 0;  // always finite
  std::optional<std::int64_t> Bytes;

  std::string ToString() const;
  // Appends the text form to out.
  void AppendTo(std::string& out) const;
};

struct AccessLogProxy {
  std::optional<Guid> SiteId;
  std::optional<Guid> RouteId;
  std::optional<Guid> ClusterId;
  std::optional<Guid> DestinationId;

  std::string ToString() const;
  // Appends the text form to out.
  void AppendTo(std::string& out) const;
};

struct AccessLogTls {
  Text Sni;
  Text Protocol;

  std::string ToString() const;
  // Appends the text form to out.
  void AppendTo(std::string& out) const;
};

struct AccessLogWaf {
  Text Decision;
  Text RuleId;

  std::string ToString() const;
  // Appends the text form to out.
  void AppendTo(std::string& out) const;
};

struct AccessLogEntry {
  DateTimeOffset Timestamp;
  std::optional<AccessLogWorker> Worker;
  std::optional<AccessLogRequest> Request;
  std::optional<AccessLogResponse> Response;
  std::optional<AccessLogProxy> Proxy;
  std::optional<AccessLogTls> Tls;  // null when there are no TLS details
  std::optional<AccessLogWaf> Waf;  // null when there is no WAF decision
  Text CorrelationId;

  // "AccessLogEntry { Timestamp = ..., Worker = AccessLogWorker { ... }, ... }"
  std::string ToString() const;
  // Appends the text form to out.
  void AppendTo(std::string& out) const;
};

// The body of one access-log post: the entries in the order in which they were gathered.
struct AccessLogBatchModel {
  std::vector<std::shared_ptr<const AccessLogEntry>> Entries;
};

}  // namespace tallwick::models
