#include "models/access_log_models.h"

#include <charconv>

#include "platform/json/json_writer.h"

namespace tallwick::models {
namespace {

// Appends the invariant text form: "<Type> { A = a, B = b }"; absent values show as nothing.
class RecordText {
 public:
  RecordText(std::string& out, std::string_view type_name) : text_(out) {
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
    if (value) AppendInteger(*value);
    return *this;
  }
  RecordText& Member(std::string_view name, std::int32_t value) {
    Add(name);
    AppendInteger(value);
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
    if (part) part->AppendTo(text_);
    return *this;
  }

  void Finish() { text_.append(" }"); }

 private:
  void AppendInteger(std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    text_.append(digits, end);
  }

  std::string& text_;
  bool first_ = true;
};

template <class Record>
std::string TextOf(const Record& record) {
  std::string text;
  record.AppendTo(text);
  return text;
}

}  // namespace

void AccessLogWorker::AppendTo(std::string& out) const {
  RecordText(out, "AccessLogWorker")
      .Member("WorkerId", WorkerId)
      .Member("Region", Region)
      .Member("Pool", Pool)
      .Finish();
}

std::string AccessLogWorker::ToString() const {
  return TextOf(*this);
}

void AccessLogRequest::AppendTo(std::string& out) const {
  RecordText(out, "AccessLogRequest")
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

std::string AccessLogRequest::ToString() const {
  return TextOf(*this);
}

void AccessLogResponse::AppendTo(std::string& out) const {
  RecordText(out, "AccessLogResponse")
      .Member("Status", Status)
      .Member("DurationMs", DurationMs)
      .Member("Bytes", Bytes)
      .Finish();
}

std::string AccessLogResponse::ToString() const {
  return TextOf(*this);
}

void AccessLogProxy::AppendTo(std::string& out) const {
  RecordText(out, "AccessLogProxy")
      .Member("SiteId", SiteId)
      .Member("RouteId", RouteId)
      .Member("ClusterId", ClusterId)
      .Member("DestinationId", DestinationId)
      .Finish();
}

std::string AccessLogProxy::ToString() const {
  return TextOf(*this);
}

void AccessLogTls::AppendTo(std::string& out) const {
  RecordText(out, "AccessLogTls").Member("Sni", Sni).Member("Protocol", Protocol).Finish();
}

std::string AccessLogTls::ToString() const {
  return TextOf(*this);
}

void AccessLogWaf::AppendTo(std::string& out) const {
  RecordText(out, "AccessLogWaf").Member("Decision", Decision).Member("RuleId", RuleId).Finish();
}

std::string AccessLogWaf::ToString() const {
  return TextOf(*this);
}

void AccessLogEntry::AppendTo(std::string& out) const {
  RecordText(out, "AccessLogEntry")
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

std::string AccessLogEntry::ToString() const {
  return TextOf(*this);
}

}  // namespace tallwick::models
