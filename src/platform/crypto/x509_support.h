#pragma once

// Conversions between OpenSSL's X.509 structures and this layer's types, shared by certificates,
// certificate requests and the builders. Includes OpenSSL; keep it out of public headers.

#include <span>
#include <string>
#include <vector>

#include "platform/core/date_time_offset.h"
#include "platform/crypto/distinguished_name.h"
#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::crypto {

// The encoded name (RDNs in the reverse of the text order, UTF-8 values). ArgumentError naming
// "name" for an attribute type OpenSSL does not know.
X509NamePtr EncodeName(const DistinguishedName& name);

// RFC 4514 text with ", " between attributes, most specific first ("CN=a, O=b"); UTF-8 kept.
std::string NameToText(const X509_NAME* name);

// The DNS names of a subject alternative name extension, in order.
std::vector<std::string> DnsNamesOf(const GENERAL_NAMES* names);

// A non-critical subject alternative name extension with the DNS names then the IP addresses
// (text, IPv4 or IPv6), in the given order and without removing duplicates. ArgumentError naming
// "dnsNames" for an empty or non-ASCII DNS name and "ipAddresses" for text that is no IP address.
X509ExtensionPtr MakeSubjectAltName(std::span<const std::string> dns_names,
                                    std::span<const std::string> ip_addresses);

// An X.509 time as an instant at offset zero. CryptoError when it cannot be read.
DateTimeOffset ToDateTimeOffset(const ASN1_TIME* time);
// Sets an X.509 time to an instant (whole seconds, rounded down).
void SetTime(ASN1_TIME* time, DateTimeOffset value);

}  // namespace tallwick::platform::crypto
