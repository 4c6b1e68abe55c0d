/*
 * Converts between this layer's names, subject alternative names and instants and OpenSSL's X.509
 * structures. EncodeName and NameToText work on names in opposite directions, MakeSubjectAltName
 * and DnsNamesOf build and read alternative names, and ToDateTimeOffset and SetTime map ASN.1
 * times to instants. Bad caller input becomes ArgumentError after the OpenSSL error queue is
 * cleared, while OpenSSL failures go to ThrowCryptoError.
 */
#include "platform/crypto/x509_support.h"

#include <ctime>

#include "platform/core/errors.h"

namespace tallwick::platform::crypto {

X509NamePtr EncodeName(const DistinguishedName& name) {
  X509NamePtr encoded(X509_NAME_new());
  if (!encoded) ThrowCryptoError("Could not allocate a name");
  const auto& attributes = name.Attributes();
  // Attributes go in the reverse of their stored order; location -1 appends each entry and set 0
  // gives each its own RDN, so the first stored attribute becomes the last RDN.
  for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
    const int nid = OBJ_txt2nid(it->type.c_str());
    if (nid == NID_undef) {
      // Nothing stays queued from OpenSSL once this is reported as an ArgumentError.
      ClearOpenSslErrors();
      throw ArgumentError("name", "Unknown attribute type '" + it->type + "'.");
    }
    const auto* value = reinterpret_cast<const unsigned char*>(it->value.data());
    if (X509_NAME_add_entry_by_NID(encoded.get(), nid, MBSTRING_UTF8, value,
                                   OpenSslLength(it->value.size(), "Name too long"), -1, 0) != 1) {
      ThrowCryptoError("Could not encode the attribute " + it->type + " of a name");
    }
  }
  return encoded;
}

std::string NameToText(const X509_NAME* name) {
  if (name == nullptr) return {};
  // RFC 2253 escaping, but UTF-8 kept as is and ", " between attributes.
  constexpr unsigned long kFlags = (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) |
                                   XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | XN_FLAG_FN_SN |
                                   XN_FLAG_DUMP_UNKNOWN_FIELDS;
  BioPtr bio = NewMemoryBio();
  if (X509_NAME_print_ex(bio.get(), name, 0, kFlags) < 0)
    ThrowCryptoError("Could not print a name");
  return MemoryBioText(bio.get());
}

std::vector<std::string> DnsNamesOf(const GENERAL_NAMES* names) {
  std::vector<std::string> dns;
  if (names == nullptr) return dns;
  const int count = sk_GENERAL_NAME_num(names);
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    // IP addresses and other kinds of entries are skipped, so the result can be shorter than the
    // stack.
    if (entry->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = entry->d.dNSName;
    // Built from pointer and length rather than as a C string, so a value with a zero byte is kept
    // whole.
    dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
  }
  return dns;
}

X509ExtensionPtr MakeSubjectAltName(std::span<const std::string> dns_names,
                                    std::span<const std::string> ip_addresses) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) ThrowCryptoError("Could not allocate a subject alternative name");
  // The entry is released only after the stack has taken it; if the push fails, the unique pointer
  // still owns it and frees it.
  const auto push = [&](GeneralNamePtr entry) {
    if (sk_GENERAL_NAME_push(names.get(), entry.get()) <= 0) {
      ThrowCryptoError("Could not build a subject alternative name");
    }
    entry.release();  // now owned by the stack
  };
  for (const std::string& dns : dns_names) {
    if (dns.empty()) throw ArgumentError("dnsNames", "A DNS name must not be empty.");
    for (const char c : dns) {
      // An IA5String holds only 7-bit characters, so any byte of 0x80 or above is refused, and so
      // is an embedded NUL.
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') {
        throw ArgumentError("dnsNames", "The DNS name '" + dns + "' is not ASCII.");
      }
    }
    GeneralNamePtr entry(GENERAL_NAME_new());
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!entry || text == nullptr) {
      // The string is not yet attached to the entry here, so it needs its own free; this also
      // covers a null entry with an allocated string.
      ASN1_IA5STRING_free(text);
      ThrowCryptoError("Could not allocate a DNS name");
    }
    // The string is attached before ASN1_STRING_set, so a failing set frees it along with the
    // entry.
    GENERAL_NAME_set0_value(entry.get(), GEN_DNS, text);  // entry owns text from here
    if (ASN1_STRING_set(text, dns.data(), OpenSslLength(dns.size(), "DNS name too long")) != 1) {
      ThrowCryptoError("Could not store a DNS name");
    }
    push(std::move(entry));
  }
  for (const std::string& ip : ip_addresses) {
    // Accepts dotted IPv4 or IPv6 text and yields the 4 or 16 address bytes; text with a port or a
    // host name yields null.
    Asn1OctetStringPtr address(a2i_IPADDRESS(ip.c_str()));
    if (!address) {
      ClearOpenSslErrors();
      throw ArgumentError("ipAddresses", "'" + ip + "' is not an IP address.");
    }
    GeneralNamePtr entry(GENERAL_NAME_new());
    if (!entry) ThrowCryptoError("Could not allocate an IP address name");
    GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, address.release());
    push(std::move(entry));
  }
  // Criticality 0 makes the extension non-critical; entries keep the order they were pushed in,
  // DNS names first.
  X509ExtensionPtr extension(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!extension) ThrowCryptoError("Could not encode a subject alternative name");
  return extension;
}

DateTimeOffset ToDateTimeOffset(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) ThrowCryptoError("Unreadable X.509 time");
  // std::tm counts years from 1900 and months from 0, hence the adjustments; FromClock returns an
  // empty optional for a value it cannot represent.
  const auto value = DateTimeOffset::FromClock(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                               tm.tm_hour, tm.tm_min, tm.tm_sec, 0, 0);
  if (!value) throw CryptoError("X.509 time out of range");
  return *value;
}

void SetTime(ASN1_TIME* time, DateTimeOffset value) {
  std::int64_t ms = value.ToUnixTimeMilliseconds();
  std::int64_t seconds = ms / 1000;
  // Division truncates towards zero, so negative instants need a step down: -1500 ms gives -1 with
  // remainder -500 and so becomes -2 s, while 1500 ms gives 1 s.
  if (ms % 1000 < 0) --seconds;  // round towards the past
  if (ASN1_TIME_set(time, static_cast<std::time_t>(seconds)) == nullptr) {
    ThrowCryptoError("Could not set an X.509 time");
  }
}

}  // namespace tallwick::platform::crypto
