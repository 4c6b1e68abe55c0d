#include "models/access_log_models.h"

#include "platform/json/json_writer.h"

namespace tallwick::models {
namespace {

// Builds the invariant text form: "<Type> { A = a, B = b }"; absent values show as nothing.
class RecordText {
 public:
  explicit RecordText(std::string_view type_name) {
    text_.append(type_name);
    text_.append(" { ");
  }

  RecordText& Add(std::string_view name) {
    if (!first_) text_.append(", ");
    first_ = false;
    text_.append(name);
    text_.append(" = ");
    return *this;
  }
  RecordText& Member(std::string_view name, const Text& value) {
    Add(name);
    if (value) text_.append(*value);
    return *this;
  }
  RecordText& Member(std::string_view name, const std::optional<Guid>& value) {
    Add(name);
    if (value) value->AppendTo(text_);
    return *this;
  }
  RecordText& Member(std::string_view name, const std::optional<std::int64_t>& value) {
    Add(name);
    if (value) text_.append(std::to_string(*value));
    return *this;
  }
  RecordText& Member(std::string_view name, std::int32_t value) {
    Add(name);
    text_.append(std::to_string(value));
    return *this;
  }
  RecordText& Member(std::string_view name, double value) {
    Add(name);
    platform::json::WriteDouble(text_, value);
    return *this;
  }
  RecordText& Member(std::string_view name, const DateTimeOffset& value) {
    Add(name);
    value.AppendInvariant(text_);
    return *this;
  }
  template <class Part>
  RecordText& Member(std::string_view name, const std::optional<Part>& part) {
    Add(name);
    if (part) text_.append(part->ToString());
    return *this;
  }

  std::string Finish() {
    text_.append(" }");
    return std::move(text_);
  }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace

std::string AccessLogWorker::ToString() const {
  return RecordText("AccessLogWorker")
      .Member("WorkerId", WorkerId)
      .Member("Region", Region)
      .Member("Pool", Pool)
      .Finish();
}

std::string AccessLogRequest::ToString() const {
  return RecordText("AccessLogRequest")
      .Member("Host", Host)
      .Member("Method", Method)
      .Member("Path", Path)
      .Member("Query", Query)
      .Member("Protocol", Protocol)
      .Member("ClientIp", ClientIp)
      .Member("UserAgent", UserAgent)
      .Member("Bytes", Bytes)
      .Member("Referer", Referer)
      .Finish();
}

std::string AccessLogResponse::ToString() const {
  return RecordText("AccessLogResponse")
      .Member("Status", Status)
      .Member("DurationMs", DurationMs)
      .Member("Bytes", Bytes)
      .Finish();
}

std::string AccessLogProxy::ToString() const {
  return RecordText("AccessLogProxy")
      .Member("SiteId", SiteId)
      .Member("RouteId", RouteId)
      .Member("ClusterId", ClusterId)
      .Member("DestinationId", DestinationId)
      .Finish();
}

std::string AccessLogTls::ToString() const {
  return RecordText("AccessLogTls").Member("Sni", Sni).Member("Protocol", Protocol).Finish();
}

std::string AccessLogWaf::ToString() const {
  return RecordText("AccessLogWaf").Member("Decision", Decision).Member("RuleId", RuleId).Finish();
}

std::string AccessLogEntry::ToString() const {
  return RecordText("AccessLogEntry")
      .Member("Timestamp", Timestamp)
      .Member("Worker", Worker)
      .Member("Request", Request)
      .Member("Response", Response)
      .Member("Proxy", Proxy)
      .Member("Tls", Tls)
      .Member("Waf", Waf)
      .Member("CorrelationId", CorrelationId)
      .Finish();
}

}  // namespace tallwick::models
