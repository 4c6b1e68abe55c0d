/*
 * Verifies a leaf certificate against the caller's trusted roots and intermediates with
 * X509_verify_cert. The result is a ChainStatus with an error text, the depth of the failure and
 * the chain that was built. VerifyChain makes a fresh store and context on each call and applies
 * the options to the context's parameters: time, partial chains, host name and IP address.
 * StatusOf maps OpenSSL's error code to a status. Setup failures throw, while a failed
 * verification or an unusable host name or IP address is returned as a result.
 */
#include "platform/crypto/chain_verifier.h"

#include <ctime>

#include "platform/crypto/host_name_check.h"
#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::crypto {
namespace {

// Any code not listed here maps to Other.
ChainStatus StatusOf(int error) noexcept {
  switch (error) {
    case X509_V_OK:
      return ChainStatus::Valid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return ChainStatus::UntrustedRoot;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return ChainStatus::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return ChainStatus::NotYetValid;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return ChainStatus::BadSignature;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return ChainStatus::NotAnAuthority;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return ChainStatus::HostMismatch;
    default:
      return ChainStatus::Other;
  }
}

// sk_X509_push does not take a reference, so one is taken after each successful push; a failed
// push leaves no extra reference.
X509StackPtr ToStack(const CertificateCollection& certificates) {
  X509StackPtr stack(sk_X509_new_null());
  if (!stack) ThrowCryptoError("Could not allocate a certificate list");
  for (const Certificate& c : certificates) {
    if (sk_X509_push(stack.get(), c.NativeHandle()) <= 0) {
      ThrowCryptoError("Could not build a certificate list");
    }
    X509_up_ref(c.NativeHandle());
  }
  return stack;
}

// Used for option errors found before verification, so error_depth and chain keep their defaults.
ChainVerificationResult Failure(ChainStatus status, std::string error) {
  ChainVerificationResult result;
  result.status = status;
  result.error = std::move(error);
  return result;
}

}  // namespace

const char* ToString(ChainStatus status) noexcept {
  switch (status) {
    case ChainStatus::Valid:
      return "Valid";
    case ChainStatus::UntrustedRoot:
      return "UntrustedRoot";
    case ChainStatus::Expired:
      return "Expired";
    case ChainStatus::NotYetValid:
      return "NotYetValid";
    case ChainStatus::BadSignature:
      return "BadSignature";
    case ChainStatus::NotAnAuthority:
      return "NotAnAuthority";
    case ChainStatus::HostMismatch:
      return "HostMismatch";
    case ChainStatus::Other:
      break;
  }
  return "Other";
}

ChainVerificationResult VerifyChain(const Certificate& leaf,
                                    const CertificateCollection& intermediates,
                                    const CertificateCollection& trusted_roots,
                                    const ChainVerificationOptions& options) {
  // A store of the given roots only: no default paths, no system roots.
  X509StorePtr store(X509_STORE_new());
  if (!store) ThrowCryptoError("Could not allocate a certificate store");
  for (const Certificate& root : trusted_roots) {
    if (X509_STORE_add_cert(store.get(), root.NativeHandle()) != 1) {
      ThrowCryptoError("Could not add a trusted root");
    }
  }
  // Declared after store and before ctx, so locals are destroyed in reverse order and the store
  // and stack outlive the context that points to them.
  const X509StackPtr untrusted = ToStack(intermediates);
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf.NativeHandle(), untrusted.get()) != 1) {
    ThrowCryptoError("Could not set up a chain verification");
  }

  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (options.at) {
    std::int64_t ms = options.at->ToUnixTimeMilliseconds();
    // Rounds toward minus infinity: 1500 ms gives 1 second, and -1500 ms gives -1 - 1 = -2
    // seconds, where plain division would give -1.
    X509_VERIFY_PARAM_set_time(param, static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0)));
  }
  // Lets a trusted certificate that is not self-signed, such as an intermediate, end the chain.
  if (options.allow_partial_chain) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (options.host_name) {
    // "example.com." is checked as "example.com"; the size is passed along with the data, so the
    // view needs no terminating null.
    const std::string_view host = WithoutTrailingDot(*options.host_name);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // A name that is empty once its dot is removed, such as ".", fails as HostMismatch before any
    // verification.
    if (host.empty() || X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1) {
      ClearOpenSslErrors();
      return Failure(ChainStatus::HostMismatch, "'" + *options.host_name + "' is no host name");
    }
  }
  if (options.ip_address &&
      X509_VERIFY_PARAM_set1_ip_asc(param, options.ip_address->c_str()) != 1) {
    ClearOpenSslErrors();
    return Failure(ChainStatus::HostMismatch, "'" + *options.ip_address + "' is no IP address");
  }

  const int verified = X509_verify_cert(ctx.get());
  ChainVerificationResult result;
  const int error = X509_STORE_CTX_get_error(ctx.get());
  result.status = verified == 1 ? ChainStatus::Valid : StatusOf(error);
  if (verified != 1) {
    // A failure without a verification error code (an internal error) still fails.
    if (result.status == ChainStatus::Valid) result.status = ChainStatus::Other;
    // The text comes from the verification error code, or from the OpenSSL error queue when no
    // code was set.
    result.error = error != X509_V_OK ? X509_verify_cert_error_string(error) : TakeOpenSslErrors();
    result.error_depth = X509_STORE_CTX_get_error_depth(ctx.get());
  }
  // Clearing here keeps entries from this verification out of later OpenSSL calls on this thread.
  ClearOpenSslErrors();
  // The chain is collected even when verification failed, giving as much of it as OpenSSL built;
  // each entry is shared into its own Certificate.
  if (const X509StackPtr chain{X509_STORE_CTX_get1_chain(ctx.get())}) {
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
      result.chain.emplace_back(ShareX509(sk_X509_value(chain.get(), i)));
    }
  }
  return result;
}

}  // namespace tallwick::platform::crypto
