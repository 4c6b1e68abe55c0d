/*
 * Carries per-handshake state on each SSL through an ex-data slot and implements the two server
 * callbacks that read it. At ClientHello the server_name extension is parsed by hand and the
 * selector is asked for options by host name. The chosen certificate, key, chain and version range
 * go onto the SSL, while the ALPN list and certificate are kept in the state. The ALPN callback
 * later picks from that kept list; without one, no ALPN is negotiated.
 */
#include "platform/http/transport/tls/handshake_state.h"

#include <cstring>
#include <exception>

namespace tallwick::platform::http::tls {
namespace {

int HandshakeStateIndex() {
  // The index is allocated once per process on first use, and the static local's initialization is
  // thread-safe, so every SSL uses the same slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int ToOpenSslVersion(TlsVersion version) noexcept {
  // Any version other than Tls13 maps to TLS 1.2.
  return version == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
}

std::size_t ReadUint16(const unsigned char* p) noexcept {
  // Big-endian, as TLS encodes lengths.
  return (static_cast<std::size_t>(p[0]) << 8) | p[1];
}

}  // namespace

void AttachHandshakeState(SSL* ssl, TlsHandshakeState* state) {
  SSL_set_ex_data(ssl, HandshakeStateIndex(), state);
}

TlsHandshakeState* GetHandshakeState(const SSL* ssl) noexcept {
  return static_cast<TlsHandshakeState*>(SSL_get_ex_data(ssl, HandshakeStateIndex()));
}

ServerNameExtension ParseServerNameExtension(std::span<const unsigned char> body) noexcept {
  // ServerNameList: a 16-bit length, then entries of a type byte and a 16-bit length.
  ServerNameExtension result;
  // The list length must cover exactly the rest of the body.
  if (body.size() < 2 || ReadUint16(body.data()) != body.size() - 2) return result;
  std::size_t at = 2;
  while (at < body.size()) {
    // Each entry needs a type byte and a two-byte length.
    if (body.size() - at < 3) return result;
    const unsigned char type = body[at];
    const std::size_t length = ReadUint16(body.data() + at + 1);
    at += 3;
    if (body.size() - at < length) return result;
    // Only the first host_name entry is taken, and later ones and other types are skipped after
    // their length is checked. For example, bytes 00 05 00 00 02 'a' 'b' give list length 5, type
    // 0, length 2 and the name "ab".
    if (type == 0 && !result.host_name) {  // host_name
      const auto* name = reinterpret_cast<const char*>(body.data() + at);
      // An empty name or one containing a NUL byte makes the whole extension invalid.
      if (length == 0 || std::memchr(name, 0, length) != nullptr) return result;
      result.host_name = std::string_view(name, length);
    }
    at += length;
  }
  result.valid = true;
  return result;
}

int OnClientHello(SSL* ssl, int* alert, void* /*arg*/) noexcept {
  TlsHandshakeState* state = GetHandshakeState(ssl);
  // Without a state or a usable selector, the handshake fails with internal_error.
  if (state == nullptr || state->selector == nullptr || !*state->selector) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // A second ClientHello (after a HelloRetryRequest) keeps the first one's choice.
  if (state->selected) return SSL_CLIENT_HELLO_SUCCESS;

  std::optional<std::string_view> host_name;
  const unsigned char* extension = nullptr;
  std::size_t extension_length = 0;
  // With no extension, host_name stays empty and the selector is asked with nullopt. A valid
  // extension with no host_name entry does the same.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &extension, &extension_length) == 1) {
    const ServerNameExtension parsed =
        ParseServerNameExtension(std::span<const unsigned char>(extension, extension_length));
    if (!parsed.valid) {
      *alert = SSL_AD_DECODE_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    host_name = parsed.host_name;
  }

  try {
    // Exceptions from the selector are caught below and kept for the connection rather than
    // crossing into OpenSSL.
    TlsServerOptions options = (*state->selector)(host_name);
    if (!options.certificate) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    const crypto::Certificate& certificate = options.certificate->Certificate();
    // The final 1 replaces whatever certificate the SSL had from its context.
    if (SSL_use_cert_and_key(ssl, certificate.NativeHandle(), certificate.NativePrivateKey(),
                             static_cast<STACK_OF(X509)*>(options.certificate->NativeChain()),
                             1) != 1 ||
        SSL_set_min_proto_version(ssl, ToOpenSslVersion(options.min_version)) != 1 ||
        SSL_set_max_proto_version(ssl, ToOpenSslVersion(options.max_version)) != 1) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // Copied into an owned string because host_name views the ClientHello's bytes, which need not
    // outlive the callback.
    if (host_name) state->sni.emplace(*host_name);
    state->alpn = std::move(options.alpn);
    state->certificate = std::move(options.certificate);
    state->selected = true;
    return SSL_CLIENT_HELLO_SUCCESS;
  } catch (...) {
    state->callback_error = std::current_exception();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
}

int OnAlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* out_length,
                 const unsigned char* in, unsigned int in_length, void* /*arg*/) noexcept {
  const TlsHandshakeState* state = GetHandshakeState(ssl);
  // With no selected list, the handshake proceeds without ALPN.
  if (state == nullptr || !state->alpn) return SSL_TLSEXT_ERR_NOACK;
  bool offered_any = false;
  for (const std::string& protocol : *state->alpn) {
    // Names that cannot be written with a one-byte length are skipped.
    if (protocol.empty() || protocol.size() > 255) continue;
    if (protocol == "h2" && !state->http2_enabled) continue;
    offered_any = true;
    // The client's list is validated by OpenSSL: length-prefixed, non-empty names.
    for (unsigned int at = 0; at < in_length;) {
      // The client's list is a run of one-byte lengths, each followed by that many bytes.
      const unsigned int length = in[at];
      // Stops scanning an entry whose length would run past the end of the list.
      if (at + 1 + length > in_length) break;
      // The first server protocol the client offered wins, and out points into the client's own
      // list. For example, server list h2, http/1.1 against client bytes 08 "http/1.1" 02 "h2"
      // picks h2 from the entry at offset 9. With HTTP/2 disabled, http/1.1 at offset 0 wins.
      if (length == protocol.size() && std::memcmp(in + at + 1, protocol.data(), length) == 0) {
        *out = in + at + 1;
        *out_length = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + length;
    }
  }
  // A client that offered protocols we do not serve gets no_application_protocol; with nothing
  // to offer, the handshake goes on without ALPN.
  return offered_any ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace tallwick::platform::http::tls
