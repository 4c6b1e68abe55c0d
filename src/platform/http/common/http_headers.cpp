#include "platform/http/common/http_headers.h"

namespace tallwick::platform::http {
namespace {

// Storage kept per thread for the next set of fields. Bounded in count and size, so that a
// request with huge fields does not keep its memory once it is gone.
constexpr std::size_t kPooledSets = 64;
constexpr std::size_t kPooledFieldsMax = 64;
constexpr std::size_t kPooledBytesMax = 8 * 1024;

struct StoragePool {
  std::vector<std::vector<HttpHeaders::Field>> sets;
  ~StoragePool();
};

// Set once the thread's pool is gone (fields destroyed later in the thread's exit free their own
// storage). A trivial type, so it stays readable after the pool's destruction.
thread_local bool pool_gone = false;
thread_local StoragePool pool;

StoragePool::~StoragePool() {
  pool_gone = true;
}

bool WorthPooling(const std::vector<HttpHeaders::Field>& storage) noexcept {
  if (storage.capacity() > kPooledFieldsMax) return false;
  std::size_t bytes = 0;
  for (const HttpHeaders::Field& field : storage)
    bytes += field.first.capacity() + field.second.capacity();
  return bytes <= kPooledBytesMax;
}

}  // namespace

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) {
  Reserve(fields.size());
  for (const Field& field : fields)
    Add(field.first, field.second);
}

HttpHeaders::HttpHeaders(const HttpHeaders& other) {
  Reserve(other.size_);
  for (const Field& field : other)
    Add(field.first, field.second);
}

HttpHeaders& HttpHeaders::operator=(const HttpHeaders& other) {
  if (this == &other) return *this;
  Clear();
  Reserve(other.size_);
  for (const Field& field : other)
    Add(field.first, field.second);
  return *this;
}

HttpHeaders& HttpHeaders::operator=(HttpHeaders&& other) noexcept {
  if (this == &other) return *this;
  ReleaseStorage();
  fields_ = std::move(other.fields_);
  size_ = std::exchange(other.size_, 0);
  other.fields_.clear();
  return *this;
}

HttpHeaders::~HttpHeaders() {
  ReleaseStorage();
}

void HttpHeaders::TakePooledStorage() noexcept {
  if (pool_gone || pool.sets.empty()) return;
  fields_ = std::move(pool.sets.back());
  pool.sets.pop_back();
  size_ = 0;
}

void HttpHeaders::ReleaseStorage() noexcept {
  if (fields_.capacity() != 0 && !pool_gone && pool.sets.size() < kPooledSets &&
      WorthPooling(fields_)) {
    try {
      pool.sets.push_back(std::move(fields_));
    } catch (...) {  // no room to keep it: it is freed
    }
  }
  fields_ = {};
  size_ = 0;
}

std::optional<std::string_view> HttpHeaders::Get(std::string_view name) const noexcept {
  for (const auto& [n, v] : *this) {
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void HttpHeaders::Set(std::string_view name, std::string value) {
  Remove(name);
  Add(name, std::move(value));
}

std::size_t HttpHeaders::Remove(std::string_view name) {
  return RemoveIf([&](std::string_view n, std::string_view) { return EqualsIgnoreCase(n, name); });
}

}  // namespace tallwick::platform::http
