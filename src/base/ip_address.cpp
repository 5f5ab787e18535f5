#include "base/ip_address.h"

#include <cstdio>

#include "base/text.h"

namespace tavrin {

namespace {

// Reads dotted IPv4 into out[0..3]; false unless `s` is exactly that.
bool readIPv4(std::string_view s, uint8_t* out) {
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && asciiIsDigit(s[i]) && i - start < 3) {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    out[field++] = static_cast<uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool readIPv6(std::string_view s, IpBytes& ip) {
  ip.fill(0);
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    while (off < s.size() && asciiIsHexDigit(s[off])) {
      if (off > 3) return false;
      acc = acc << 4 | static_cast<uint32_t>(asciiHexValue(s[off]));
      ++off;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!readIPv4(s, &ip[static_cast<size_t>(i)])) return false;
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return false;
  }
  return true;
}

bool prefixEqual(const IpBytes& a, const IpBytes& b, int prefix) {
  const auto full = static_cast<size_t>(prefix / 8);
  for (size_t i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  int rest = prefix % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

bool isV4Mapped(const IpBytes& ip) {
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> v4{};
  if (!readIPv4(s, v4.data())) return std::nullopt;
  return v4;
}

std::optional<IpBytes> parseIPv6(std::string_view s) {
  IpBytes ip;
  if (!readIPv6(s, ip)) return std::nullopt;
  return ip;
}

std::optional<IpAddress> parseIP(std::string_view s) {
  IpAddress a;
  if (const auto v4 = parseIPv4(s)) {
    a.bytes[10] = a.bytes[11] = 0xff;
    for (size_t i = 0; i < 4; ++i) a.bytes[12 + i] = (*v4)[i];
    a.writtenAsV4 = true;
    return a;
  }
  if (!readIPv6(s, a.bytes)) return std::nullopt;
  return a;
}

std::optional<IpRange> parseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parseIP(s.substr(0, slash));
  if (!address) return std::nullopt;
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || !asciiAllDigits(len)) return std::nullopt;
  int n = 0;
  for (char c : len) {
    n = n * 10 + (c - '0');
    if (n > 128) return std::nullopt;
  }
  const int bits = address->writtenAsV4 ? 32 : 128;
  if (n > bits) return std::nullopt;
  return IpRange{address->bytes, n + (128 - bits)};
}

bool IpRange::contains(const IpBytes& host) const {
  bool rangeV4 = prefix >= 96 && isV4Mapped(net);
  if (rangeV4 != isV4Mapped(host)) return false;
  return prefixEqual(net, host, prefix);
}

std::string formatIPv6(const IpBytes& a) {
  if (isV4Mapped(a)) {
    // Mapped IPv4 addresses read best in the mixed form RFC 5952 recommends.
    return "::ffff:" + std::to_string(a[12]) + "." + std::to_string(a[13]) + "." + std::to_string(a[14]) + "." +
           std::to_string(a[15]);
  }
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

  // The longest run of two or more zero groups; the first on a tie.
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char hex[5];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(groups[i]));
    out += hex;
  }
  return out;
}

bool isAddressLiteral(std::string_view host) {
  return host.starts_with('[') || host.find(':') != std::string_view::npos ||
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace tavrin
