#include "models/access_log_models.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/core/number_text.h"
#include "platform/json/json_writer.h"

namespace tallwick::models {
namespace {

// Copies `size` bytes, from sizeof(Word) to twice that, as two words that overlap in the middle.
template <class Word>
void CopyAsTwoWords(char* to, const char* from, std::size_t size) noexcept {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + size - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + size - sizeof tail, &tail, sizeof tail);
}

// Copies `size` bytes; the short texts that make most of an entry go without a call.
void CopyBytes(char* to, const char* from, std::size_t size) noexcept {
  if (size > 16) {
    std::memcpy(to, from, size);
  } else if (size >= 8) {
    CopyAsTwoWords<std::uint64_t>(to, from, size);
  } else if (size >= 4) {
    CopyAsTwoWords<std::uint32_t>(to, from, size);
  } else {
    for (std::size_t i = 0; i < size; ++i)
      to[i] = from[i];
  }
}

// Appends to a string through a cursor into room made beforehand: the text form is mostly short
// pieces, for which std::string::append's checks cost more than the copies. The string has its
// final size again when the cursor goes.
class TextCursor {
 public:
  // `room`: what the text is expected to take; more is made when it takes more.
  TextCursor(std::string& out, std::size_t room) : out_(out) {
    const std::size_t used = out_.size();
    out_.resize(used + room);
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;
  ~TextCursor() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

  void Put(std::string_view text) {
    CopyBytes(Room(text.size()), text.data(), text.size());
    at_ += text.size();
  }
  // The same for a short text known at compile time, copied without a call.
  template <std::size_t N>
  void PutLiteral(const char (&text)[N]) {
    std::memcpy(Room(N - 1), text, N - 1);
    at_ += N - 1;
  }
  // At least `size` writable bytes at the cursor; Advance() then moves past what was written. The
  // end of the room is kept here: the string's own fields would be read again after every store.
  char* Room(std::size_t size) {
    if (static_cast<std::size_t>(end_ - at_) < size) Grow(size);
    return at_;
  }
  void Advance(std::size_t size) noexcept { at_ += size; }

 private:
  void Grow(std::size_t size) {
    const auto used = static_cast<std::size_t>(at_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + size));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* at_;
  char* end_;
};

// A member's label as written after another member: ", Name = ", made at compile time.
template <std::size_t N>
struct Label {
  static constexpr std::size_t kSize = N + 4;  // the name without its NUL, and the punctuation
  constexpr Label(const char (&name)[N]) {
    text[0] = ',';
    text[1] = ' ';
    for (std::size_t i = 0; i + 1 < N; ++i)
      text[2 + i] = name[i];
    text[N + 1] = ' ';
    text[N + 2] = '=';
    text[N + 3] = ' ';
  }
  // Two spare bytes, so that the label without ", " can be copied with the same constant size.
  char text[kSize + 2]{};
};

// Writes the invariant text form: "<Type> { A = a, B = b }"; absent values show as nothing.
// Every label is a constant, so that writing one is a few stores.
class RecordText {
 public:
  template <std::size_t N>
  RecordText(TextCursor& cursor, const char (&type_name)[N]) : cursor_(cursor) {
    cursor_.PutLiteral(type_name);
    cursor_.PutLiteral(" { ");
  }

  template <Label Name>
  RecordText& Member(const Text& value) {
    Add<Name>();
    if (value) cursor_.Put(*value);
    return *this;
  }
  template <Label Name>
  RecordText& Member(const std::optional<Guid>& value) {
    Add<Name>();
    if (value) {
      value->FormatTo(cursor_.Room(Guid::kTextLength));
      cursor_.Advance(Guid::kTextLength);
    }
    return *this;
  }
  template <Label Name>
  RecordText& Member(const std::optional<std::int64_t>& value) {
    Add<Name>();
    if (value) PutInteger(*value);
    return *this;
  }
  template <Label Name>
  RecordText& Member(std::int32_t value) {
    Add<Name>();
    PutInteger(value);
    return *this;
  }
  template <Label Name>
  RecordText& Member(double value) {
    Add<Name>();
    if (!std::isfinite(value)) {
      std::string refused;
      platform::json::WriteDouble(refused, value);  // throws, as the entry's JSON would
    }
    char* room = cursor_.Room(platform::kMaxShortestDoubleLength);
    cursor_.Advance(static_cast<std::size_t>(platform::FormatShortestDouble(room, value) - room));
    return *this;
  }
  template <Label Name>
  RecordText& Member(const DateTimeOffset& value) {
    Add<Name>();
    value.FormatInvariantTo(cursor_.Room(DateTimeOffset::kInvariantTextLength));
    cursor_.Advance(DateTimeOffset::kInvariantTextLength);
    return *this;
  }
  template <Label Name, class Part>
  RecordText& Member(const std::optional<Part>& part) {
    Add<Name>();
    if (part) Write(cursor_, *part);
    return *this;
  }

  void Finish() { cursor_.PutLiteral(" }"); }

 private:
  template <Label Name>
  void Add() {
    constexpr std::size_t kSeparator = 2;  // the first member goes without its ", "
    const std::size_t skip = first_ ? kSeparator : 0;
    first_ = false;
    char* room = cursor_.Room(Name.kSize);
    std::memcpy(room, Name.text + skip, Name.kSize);  // a constant size: a few stores
    cursor_.Advance(Name.kSize - skip);
  }

  void PutInteger(std::int64_t value) {
    constexpr std::size_t kMaxDigits = 20;
    char* room = cursor_.Room(kMaxDigits);
    cursor_.Advance(
        static_cast<std::size_t>(std::to_chars(room, room + kMaxDigits, value).ptr - room));
  }

  TextCursor& cursor_;
  bool first_ = true;
};

void Write(TextCursor& cursor, const AccessLogWorker& worker) {
  RecordText(cursor, "AccessLogWorker")
      .Member<"WorkerId">(worker.WorkerId)
      .Member<"Region">(worker.Region)
      .Member<"Pool">(worker.Pool)
      .Finish();
}

void Write(TextCursor& cursor, const AccessLogRequest& request) {
  RecordText(cursor, "AccessLogRequest")
      .Member<"Host">(request.Host)
      .Member<"Method">(request.Method)
      .Member<"Path">(request.Path)
      .Member<"Query">(request.Query)
      .Member<"Protocol">(request.Protocol)
      .Member<"ClientIp">(request.ClientIp)
      .Member<"UserAgent">(request.UserAgent)
      .Member<"Bytes">(request.Bytes)
      .Member<"Referer">(request.Referer)
      .Finish();
}

void Write(TextCursor& cursor, const AccessLogResponse& response) {
  RecordText(cursor, "AccessLogResponse")
      .Member<"Status">(response.Status)
      .Member<"DurationMs">(response.DurationMs)
      .Member<"Bytes">(response.Bytes)
      .Finish();
}

void Write(TextCursor& cursor, const AccessLogProxy& proxy) {
  RecordText(cursor, "AccessLogProxy")
      .Member<"SiteId">(proxy.SiteId)
      .Member<"RouteId">(proxy.RouteId)
      .Member<"ClusterId">(proxy.ClusterId)
      .Member<"DestinationId">(proxy.DestinationId)
      .Finish();
}

void Write(TextCursor& cursor, const AccessLogTls& tls) {
  RecordText(cursor, "AccessLogTls")
      .Member<"Sni">(tls.Sni)
      .Member<"Protocol">(tls.Protocol)
      .Finish();
}

void Write(TextCursor& cursor, const AccessLogWaf& waf) {
  RecordText(cursor, "AccessLogWaf")
      .Member<"Decision">(waf.Decision)
      .Member<"RuleId">(waf.RuleId)
      .Finish();
}

void Write(TextCursor& cursor, const AccessLogEntry& entry) {
  RecordText(cursor, "AccessLogEntry")
      .Member<"Timestamp">(entry.Timestamp)
      .Member<"Worker">(entry.Worker)
      .Member<"Request">(entry.Request)
      .Member<"Response">(entry.Response)
      .Member<"Proxy">(entry.Proxy)
      .Member<"Tls">(entry.Tls)
      .Member<"Waf">(entry.Waf)
      .Member<"CorrelationId">(entry.CorrelationId)
      .Finish();
}

// What a record's text form is expected to take: the names and punctuation of its form and the
// texts of variable length it shows.
template <class Record>
std::size_t ExpectedTextSize(const Record&) {
  return 256;
}

template <>
std::size_t ExpectedTextSize(const AccessLogEntry& entry) {
  const auto size = [](const Text& text) { return text ? text->size() : 0; };
  std::size_t texts = size(entry.CorrelationId);
  if (const auto& request = entry.Request) {
    texts += size(request->Host) + size(request->Path) + size(request->Query) +
             size(request->UserAgent) + size(request->Referer);
  }
  if (const auto& worker = entry.Worker) texts += size(worker->Region) + size(worker->Pool);
  return 640 + texts;
}

template <class Record>
void AppendText(std::string& out, const Record& record) {
  TextCursor cursor(out, ExpectedTextSize(record));
  Write(cursor, record);
}

template <class Record>
std::string TextOf(const Record& record) {
  std::string text;
  AppendText(text, record);
  return text;
}

}  // namespace

void AccessLogWorker::AppendTo(std::string& out) const {
  AppendText(out, *this);
}

std::string AccessLogWorker::ToString() const {
  return TextOf(*this);
}

void AccessLogRequest::AppendTo(std::string& out) const {
  AppendText(out, *this);
}

std::string AccessLogRequest::ToString() const {
  return TextOf(*this);
}

void AccessLogResponse::AppendTo(std::string& out) const {
  AppendText(out, *this);
}

std::string AccessLogResponse::ToString() const {
  return TextOf(*this);
}

void AccessLogProxy::AppendTo(std::string& out) const {
  AppendText(out, *this);
}

std::string AccessLogProxy::ToString() const {
  return TextOf(*this);
}

void AccessLogTls::AppendTo(std::string& out) const {
  AppendText(out, *this);
}

std::string AccessLogTls::ToString() const {
  return TextOf(*this);
}

void AccessLogWaf::AppendTo(std::string& out) const {
  AppendText(out, *this);
}

std::string AccessLogWaf::ToString() const {
  return TextOf(*this);
}

void AccessLogEntry::AppendTo(std::string& out) const {
  AppendText(out, *this);
}

std::string AccessLogEntry::ToString() const {
  return TextOf(*this);
}

}  // namespace tallwick::models
