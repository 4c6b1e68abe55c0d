// Fuzzes what a TLS listener reads from a ClientHello: the fuzz input is the client's first
// flight, handed to a real server-side SSL of a listener's context through memory BIOs, so that
// OpenSSL parses the records and the ClientHello callback extracts the server name, asks a
// selector and applies its choice, and the ALPN callback picks a protocol.
//
// Checked: the selector is asked at most once, with the name the server_name extension holds
// (ParseServerNameExtension: a non-empty name without NUL inside the extension's bytes); a
// handshake that goes on to the ServerHello has the selector's certificate and versions, the
// same name OpenSSL read, and the ALPN protocol the server prefers among those the client
// offered (never "h2" when HTTP/2 is off); a name the selector has no certificate for, or a
// selector that throws, ends the handshake before a ServerHello.
//
// Input layout:
//   byte 0     bit 0: HTTP/2 enabled; bits 1-2: the selected ALPN list (kAlpnLists); bits 3-4:
//              the TLS versions (kVersions); bit 5: a built ClientHello instead of raw records;
//              bit 6: the selector throws; bit 7: a name without a certificate of its own gets
//              none (else the default certificate)
//   raw        the rest is the client's first flight
//   built      a length byte and that many bytes of server_name extension body, the same for the
//              ALPN extension body (a length of 0 leaves the extension out); the rest is ignored
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/core/date_time_offset.h"
#include "platform/crypto/certificate_builder.h"
#include "platform/http/transport/tls/handshake_state.h"
#include "platform/http/transport/tls/tls_server_context.h"

namespace {

using tallwick::fuzz::Check;
using namespace tallwick::platform;
using http::AlpnProtocols;
using http::TlsServerOptions;
using http::TlsVersion;

const std::array<std::shared_ptr<const AlpnProtocols>, 4> kAlpnLists = {
    nullptr, std::make_shared<const AlpnProtocols>(AlpnProtocols{"http/1.1"}),
    std::make_shared<const AlpnProtocols>(AlpnProtocols{"h2", "http/1.1"}),
    std::make_shared<const AlpnProtocols>(AlpnProtocols{"", "h2", "x"})};
constexpr std::array<std::pair<TlsVersion, TlsVersion>, 4> kVersions = {{
    {TlsVersion::Tls12, TlsVersion::Tls13},
    {TlsVersion::Tls12, TlsVersion::Tls12},
    {TlsVersion::Tls13, TlsVersion::Tls13},
    {TlsVersion::Tls12, TlsVersion::Tls13},
}};

// What the selector does for the current input, and what it was asked.
struct Selection {
  std::uint8_t config = 0;
  int calls = 0;
  std::optional<std::string> asked;
  std::shared_ptr<const http::ServerCertificateContext> answered;
};
Selection selection;

std::shared_ptr<const http::ServerCertificateContext> MakeCertificate(const char* name) {
  crypto::CertificateProfile profile;
  profile.subject = crypto::DistinguishedName::CommonName(name);
  profile.dns_names = {name};
  profile.not_before = DateTimeOffset::FromUnixTimeMilliseconds(0);
  profile.not_after = DateTimeOffset::FromUnixTimeMilliseconds(4'000'000'000'000);
  return http::ServerCertificateContext::Create(
      crypto::CreateSelfSigned(profile, crypto::PrivateKey::GenerateEc()));
}

TlsServerOptions Select(std::optional<std::string_view> sni) {
  static const auto site = MakeCertificate("example.com");
  static const auto fallback = MakeCertificate("default.invalid");
  ++selection.calls;
  if (sni) selection.asked.emplace(*sni);
  if ((selection.config & 0x40) != 0) throw std::runtime_error("the selector failed");
  TlsServerOptions options;
  const bool known = sni && (*sni == "example.com" || sni->ends_with(".example.com"));
  if (known) {
    options.certificate = site;
  } else if ((selection.config & 0x80) == 0) {
    options.certificate = fallback;
  }
  options.alpn = kAlpnLists[(selection.config >> 1) % kAlpnLists.size()];
  options.min_version = kVersions[(selection.config >> 3) % kVersions.size()].first;
  options.max_version = kVersions[(selection.config >> 3) % kVersions.size()].second;
  selection.answered = options.certificate;
  return options;
}

const http::tls::TlsServerContext& Context(bool http2) {
  static const http::tls::TicketKeys keys = http::tls::TicketKeys::Generate();
  static const http::tls::TlsServerContext with_http2(&Select, true, keys);
  static const http::tls::TlsServerContext without_http2(&Select, false, keys);
  return http2 ? with_http2 : without_http2;
}

void Append16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void AppendExtension(std::string& out, unsigned type, std::string_view body) {
  Append16(out, type);
  Append16(out, body.size());
  out.append(body);
}

// A TLS 1.3 ClientHello (TLS 1.2 allowed) with the given server_name and ALPN extension bodies.
std::string BuildClientHello(std::optional<std::string_view> server_name,
                             std::optional<std::string_view> alpn) {
  using namespace std::string_view_literals;
  std::string extensions;
  if (server_name) AppendExtension(extensions, 0x0000, *server_name);
  if (alpn) AppendExtension(extensions, 0x0010, *alpn);
  AppendExtension(extensions, 0x000a, "\x00\x04\x00\x1d\x00\x17"sv);  // x25519, P-256
  AppendExtension(extensions, 0x000b, "\x01\x00"sv);                  // uncompressed points
  AppendExtension(extensions, 0x000d, "\x00\x06\x04\x03\x08\x04\x04\x01"sv);
  AppendExtension(extensions, 0x002b, "\x04\x03\x04\x03\x03"sv);  // TLS 1.3, TLS 1.2
  std::string key_share("\x00\x24\x00\x1d\x00\x20"sv);
  key_share.push_back('\x09');  // the X25519 base point: a valid public value
  key_share.append(31, '\0');
  AppendExtension(extensions, 0x0033, key_share);

  std::string body("\x03\x03"sv);
  body.append(32, '\x5a');                                            // random
  body.push_back('\0');                                               // no session id
  body.append("\x00\x0a\x13\x01\x13\x02\x13\x03\xc0\x2b\xc0\x2f"sv);  // cipher suites
  body.append("\x01\x00"sv);                                          // no compression
  Append16(body, extensions.size());
  body.append(extensions);

  std::string record("\x16\x03\x01"sv);
  Append16(record, body.size() + 4);
  record.push_back('\x01');  // client_hello
  record.push_back('\0');
  Append16(record, body.size());
  record.append(body);
  return record;
}

// The client's ALPN names as OpenSSL accepts the extension, or nullopt when it would refuse it.
std::optional<std::vector<std::string_view>> OfferedProtocols(std::string_view body) {
  if (body.size() < 2) return std::nullopt;
  const std::size_t list_length =
      static_cast<std::size_t>(static_cast<unsigned char>(body[0])) * 256 +
      static_cast<unsigned char>(body[1]);
  if (list_length != body.size() - 2) {
    return std::nullopt;
  }
  std::vector<std::string_view> names;
  for (std::size_t at = 2; at < body.size();) {
    const std::size_t length = static_cast<unsigned char>(body[at]);
    if (length == 0 || body.size() - at - 1 < length) return std::nullopt;
    names.push_back(body.substr(at + 1, length));
    at += 1 + length;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::string_view> TakePart(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const std::size_t length = static_cast<unsigned char>(rest[0]);
  rest.remove_prefix(1);
  const std::string_view part = rest.substr(0, length);
  rest.remove_prefix(part.size());
  if (length == 0) return std::nullopt;
  return part;
}

void CheckServerName(std::string_view body) {
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  const http::tls::ServerNameExtension parsed = http::tls::ParseServerNameExtension(bytes);
  if (!parsed.valid || !parsed.host_name) return;
  const std::string_view name = *parsed.host_name;
  Check(name.data() >= body.data() && name.data() + name.size() <= body.data() + body.size(),
        "the name is a view into the extension");
  Check(!name.empty() && name.find('\0') == std::string_view::npos,
        "a server name is non-empty and holds no NUL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  selection = Selection{};
  selection.config = data[0];
  const bool http2 = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string flight;
  std::optional<std::string_view> alpn_body;
  if ((data[0] & 0x20) != 0) {
    const std::optional<std::string_view> server_name = TakePart(rest);
    alpn_body = TakePart(rest);
    if (server_name) CheckServerName(*server_name);
    flight = BuildClientHello(server_name, alpn_body);
  } else {
    flight.assign(rest);
  }

  const http::tls::TlsServerContext& context = Context(http2);
  const http::tls::SslPtr ssl = context.NewSsl();
  http::tls::TlsHandshakeState state;
  state.selector = &context.Selector();
  state.http2_enabled = context.Http2Enabled();
  BIO* input = BIO_new_mem_buf(flight.data(), static_cast<int>(flight.size()));
  BIO* output = BIO_new(BIO_s_mem());
  Check(input != nullptr && output != nullptr, "memory BIOs");
  BIO_set_mem_eof_return(input, -1);  // the rest of the flight has not arrived yet
  SSL_set_bio(ssl.get(), input, output);
  http::tls::AttachHandshakeState(ssl.get(), &state);
  SSL_set_accept_state(ssl.get());
  const int result = SSL_do_handshake(ssl.get());
  const bool waiting = result < 0 && SSL_get_error(ssl.get(), result) == SSL_ERROR_WANT_READ;
  const int version = SSL_version(ssl.get());
  ERR_clear_error();

  Check(selection.calls <= 1, "the selector is asked once per handshake");
  if (state.selected) {
    Check(selection.calls == 1 && state.sni == selection.asked,
          "the handshake keeps the name the selector was asked with");
    Check(state.certificate != nullptr && state.certificate == selection.answered,
          "the handshake keeps the selector's certificate");
  } else {
    Check(!state.certificate, "no certificate without a selection");
  }
  if (selection.calls == 1 && !state.selected) {
    Check(!waiting, "a refused selection ends the handshake");
  }
  const bool server_hello_sent = waiting && state.selected;
  if (!server_hello_sent) return 0;

  const auto [min_version, max_version] = kVersions[(data[0] >> 3) % kVersions.size()];
  const int negotiated = version == TLS1_3_VERSION ? 13 : 12;
  Check(negotiated >= (min_version == TlsVersion::Tls13 ? 13 : 12) &&
            negotiated <= (max_version == TlsVersion::Tls13 ? 13 : 12),
        "the version is within the selected range");
  const char* openssl_name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
  Check(state.sni ==
            (openssl_name == nullptr ? std::nullopt : std::optional<std::string>(openssl_name)),
        "the selector was asked with the name OpenSSL read");

  const unsigned char* chosen = nullptr;
  unsigned int chosen_length = 0;
  SSL_get0_alpn_selected(ssl.get(), &chosen, &chosen_length);
  const std::string_view protocol(reinterpret_cast<const char*>(chosen), chosen_length);
  Check(protocol != "h2" || http2, "no h2 when HTTP/2 is off");
  if (!alpn_body) return 0;
  // The server's first protocol that the client offered.
  const std::optional<std::vector<std::string_view>> offered = OfferedProtocols(*alpn_body);
  std::string_view expected;
  if (offered && state.alpn) {
    for (const std::string& candidate : *state.alpn) {
      if (candidate.empty() || (candidate == "h2" && !http2)) continue;
      bool found = false;
      for (const std::string_view name : *offered)
        found |= name == candidate;
      if (found) {
        expected = candidate;
        break;
      }
    }
  }
  Check(protocol == expected, "ALPN picks the server's first protocol that the client offered");
  return 0;
}
