#pragma once

// Library contexts for parsing certificates on several threads at once.
//
// OpenSSL 3.0 decodes a certificate's public key through its provider framework, assembling a
// decoder chain for every certificate; the shared method stores behind that take read locks so
// often that threads parsing in parallel mostly wait on each other (four threads were no faster
// than one). A thread that holds a ParallelParseScope parses certificates in a library context of
// its own, whose stores no other thread touches.
//
// The contexts come from a small process-wide pool and are never freed: certificates parsed in
// one refer to it for as long as they live, which may be until the process ends.

#include <openssl/types.h>

namespace tallwick::platform::crypto {

class ParallelParseScope {
 public:
  // Takes a context from the pool for this thread (none when all are taken: the default context
  // is used then).
  ParallelParseScope();
  ~ParallelParseScope();
  ParallelParseScope(const ParallelParseScope&) = delete;
  ParallelParseScope& operator=(const ParallelParseScope&) = delete;

 private:
  OSSL_LIB_CTX* previous_;  // an enclosing scope's context, in force again afterwards
  int slot_ = -1;
};

// The library context certificates are parsed in on this thread; null for the default one.
OSSL_LIB_CTX* CurrentParseContext() noexcept;

}  // namespace tallwick::platform::crypto
