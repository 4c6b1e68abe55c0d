#include "platform/crypto/parse_context.h"

#include <openssl/crypto.h>

#include <array>
#include <mutex>

namespace tallwick::platform::crypto {
namespace {

constexpr int kPoolSize = 16;

struct Pool {
  std::mutex mutex;
  std::array<OSSL_LIB_CTX*, kPoolSize> contexts{};
  std::array<bool, kPoolSize> taken{};
};

// The contexts themselves are never freed, not even with the pool at exit: certificates parsed in
// them may be released later than that.
Pool& ThePool() {
  static Pool pool;
  return pool;
}

thread_local OSSL_LIB_CTX* current = nullptr;

}  // namespace

ParallelParseScope::ParallelParseScope() : previous_(current) {
  Pool& pool = ThePool();
  const std::lock_guard lock(pool.mutex);
  for (int i = 0; i < kPoolSize; ++i) {
    if (pool.taken[i]) continue;
    if (pool.contexts[i] == nullptr) {
      pool.contexts[i] = OSSL_LIB_CTX_new();  // loads the default provider on first use
      if (pool.contexts[i] == nullptr) return;
    }
    pool.taken[i] = true;
    slot_ = i;
    current = pool.contexts[i];
    return;
  }
}

ParallelParseScope::~ParallelParseScope() {
  if (slot_ < 0) return;
  Pool& pool = ThePool();
  const std::lock_guard lock(pool.mutex);
  pool.taken[slot_] = false;
  current = previous_;
}

OSSL_LIB_CTX* CurrentParseContext() noexcept {
  return current;
}

}  // namespace tallwick::platform::crypto
