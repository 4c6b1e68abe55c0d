// The system trust anchors are loaded once per process: every client context, whatever its
// certificate policy, verifies against the one shared store, and a context given anchors of its
// own neither loses them nor leaks them into the shared store.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "fixtures/test_ca.h"
#include "platform/crypto/openssl_util.h"
#include "platform/http/client/http_client_handler.h"
#include "platform/http/transport/tls/ssl_handles.h"
#include "platform/http/transport/tls/system_trust_store.h"
#include "platform/http/transport/tls/tls_client_context.h"

namespace tallwick::platform::http::client {
namespace {

using ::tallwick::testing::TestCa;
using tls::SystemTrustStore;

X509_STORE* TransportStore(const tls::TlsClientContext& context) {
  TlsConnectOptions connect;
  connect.host = "example.com";
  tls::SslPtr ssl = context.NewSsl(connect);
  return SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl.get()));
}

X509_STORE* HandlerStore(const HttpClientHandler& handler) {
  return TransportStore(handler.Tls());
}

int ObjectCount(X509_STORE& store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(&store));
}

bool Trusts(X509_STORE& store, const crypto::Certificate& leaf) {
  crypto::X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), &store, leaf.NativeHandle(), nullptr) != 1)
    return false;
  return X509_verify_cert(context.get()) == 1;
}

TEST(SharedTrustStore, ContextsOfEveryPolicyVerifyAgainstTheOneStore) {
  HttpClientHandlerSettings any;
  any.accept_any_server_certificate = true;
  HttpClientHandlerSettings custom;
  custom.server_certificate_check = [](const ServerCertificateInfo&) { return true; };
  custom.alpn_protocols = {"h2", "http/1.1"};
  const std::vector<std::shared_ptr<const HttpClientHandler>> handlers{
      HttpClientHandler::Create({}), HttpClientHandler::Create(any),
      HttpClientHandler::Create(custom)};
  for (const auto& handler : handlers)
    EXPECT_EQ(HandlerStore(*handler), &SystemTrustStore());

  const tls::TlsClientContext standard{TlsClientOptions{}};
  TlsClientOptions checked_options;
  checked_options.server_certificate_check = custom.server_certificate_check;
  const tls::TlsClientContext checked{checked_options};
  EXPECT_EQ(TransportStore(standard), &SystemTrustStore());
  EXPECT_EQ(TransportStore(checked), &SystemTrustStore());
}

TEST(SharedTrustStore, HoldsWhatLoadingTheSystemDefaultsGivesAContext) {
  tls::SslCtxPtr own(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(own);
  ASSERT_EQ(SSL_CTX_set_default_verify_paths(own.get()), 1);
  X509_STORE& loaded = *SSL_CTX_get_cert_store(own.get());
  EXPECT_EQ(ObjectCount(SystemTrustStore()), ObjectCount(loaded));
  EXPECT_GT(ObjectCount(SystemTrustStore()), 0) << "the system CA bundle is installed here";
}

TEST(SharedTrustStore, OutlivesNoContextAndLeaksNoOtherContextsAnchors) {
  const TestCa ca = TestCa::CreateRoot();
  const crypto::Certificate leaf = ca.IssueServer({"upstream.test"});
  const int shared_objects = ObjectCount(SystemTrustStore());

  // A context that takes the shared store and then gets a store of its own with the test root.
  tls::SslCtxPtr own(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(own);
  tls::UseSystemTrustStore(*own);
  crypto::X509StorePtr anchors(X509_STORE_new());
  ASSERT_TRUE(anchors);
  ASSERT_EQ(X509_STORE_add_cert(anchors.get(), ca.Authority().NativeHandle()), 1);
  SSL_CTX_set1_cert_store(own.get(), anchors.get());

  const auto handler = HttpClientHandler::Create({});
  EXPECT_TRUE(Trusts(*SSL_CTX_get_cert_store(own.get()), leaf));
  EXPECT_FALSE(Trusts(*HandlerStore(*handler), leaf));
  EXPECT_EQ(ObjectCount(SystemTrustStore()), shared_objects);

  // Contexts come and go; the store they shared stays loaded for the next one.
  own.reset();
  const auto next = HttpClientHandler::Create({});
  EXPECT_EQ(HandlerStore(*next), &SystemTrustStore());
  EXPECT_EQ(ObjectCount(SystemTrustStore()), shared_objects);
}

}  // namespace
}  // namespace tallwick::platform::http::client
