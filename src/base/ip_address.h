// IP addresses: the strict text forms, ranges and the RFC 5952 text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// An address in its 16-byte form: IPv4 as ::ffff:a.b.c.d, so that both
// spellings of an IPv4 address are the same value.
using IpBytes = std::array<uint8_t, 16>;

// True for ::ffff:a.b.c.d, the IPv6 form of an IPv4 address.
bool isV4Mapped(const IpBytes& ip);

// Dotted-decimal IPv4: four fields of 1 to 3 digits, each at most 255, no
// leading zeros (a leading zero once meant octal; refusing it avoids doubt).
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s);

// IPv6 text (RFC 4291): hex groups of 1 to 4 digits, at most one "::" that
// stands for at least one zero group, an optional dotted IPv4 tail in place
// of the last two groups. No zone, no brackets.
std::optional<IpBytes> parseIPv6(std::string_view s);

// An address as text, either family.
struct IpAddress {
  IpBytes bytes{};
  bool writtenAsV4 = false;  // the text was dotted IPv4
};
std::optional<IpAddress> parseIP(std::string_view s);

// An address range: "address/length", the length counted in the family the
// address is written in.
struct IpRange {
  IpBytes net{};
  int prefix = 0;  // over the 16-byte form: an IPv4 /n is /96+n here

  // A range holds IPv4 hosts only when it is an IPv4 range, written either
  // as a.b.c.d/n or in its mapped form ::ffff:a.b.c.d/(96+n); every other
  // IPv6 range (::/0 included) holds no IPv4 host.
  bool contains(const IpBytes& host) const;
};
std::optional<IpRange> parseCIDR(std::string_view s);

// RFC 5952 canonical text of an IPv6 address; a mapped IPv4 address in the
// mixed form ("::ffff:192.0.2.1").
std::string formatIPv6(const IpBytes& ip);

// An address rather than a name, as a URL's host or a proxy's host shows
// it: bracketed or holding a colon (IPv6), or only digits and dots (IPv4).
// A quick look at the text, not a parse: a connection to such a host needs
// no name lookup.
bool isAddressLiteral(std::string_view host);

}  // namespace tavrin
