#pragma once

// Owning handles for the OpenSSL objects that appear in this layer's public headers. The OpenSSL
// types are only forward-declared here so that the many files including certificates do not pull
// in the OpenSSL headers.

#include <memory>

struct x509_st;
struct evp_pkey_st;
struct X509_req_st;

namespace tallwick::platform::crypto {

struct X509Deleter {
  void operator()(x509_st* p) const noexcept;
};
struct EvpPkeyDeleter {
  void operator()(evp_pkey_st* p) const noexcept;
};
struct X509ReqDeleter {
  void operator()(X509_req_st* p) const noexcept;
};

using X509Ptr = std::unique_ptr<x509_st, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<evp_pkey_st, EvpPkeyDeleter>;
using X509ReqPtr = std::unique_ptr<X509_req_st, X509ReqDeleter>;

// A new owning handle for an object the caller keeps owning (the reference count goes up by one).
// A null pointer gives an empty handle.
X509Ptr ShareX509(x509_st* p) noexcept;
EvpPkeyPtr ShareEvpPkey(evp_pkey_st* p) noexcept;

}  // namespace tallwick::platform::crypto
