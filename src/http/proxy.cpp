// The outbound proxy URL, the agent's lenient host/port split and the bypass
// list matcher. Everything here is a pure function of its arguments.

#include "http/proxy.h"

#include <array>
#include <cstdint>

#include "base/text.h"
#include "platform/platform.h"

namespace tavrin {

namespace {

// Turns proxy URL text into a ParsedURL and decides whether a destination bypasses the proxy. On
// the first path parseProxyURL hands trimmed text to parseURL, which goes through parseAuthority
// and parseHost to fill a RawURL; parseProxyURL then refuses what a proxy URL may not carry and
// copies the rest. On the second, matchesNoProxy splits the destination and each list entry with
// splitHostPort, then compares them as address and range or as names. Both paths share parseIPv6
// and the character tests, and no state is kept between calls.
constexpr size_t maxProxyURLBytes = 2048;
// Fixed texts: the refused input, which may hold a password, is not echoed in the error.
constexpr const char* errInvalid = "proxy URL is invalid";
constexpr const char* errScheme = "proxy URL must use http, https, or socks5";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked isHex first; any other character yields a meaningless number.
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
// True for empty text. validPortText relies on that; parseCIDR and validDecimalPort need a digit
// and so test for empty themselves.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Percent-decodes `s`; false on a malformed escape. With `hostRules`, an
// escape may only stand for a byte outside ASCII, so that a decoded host can
// never gain a "/", ":" or "@" it did not show.
bool percentDecode(std::string_view s, std::string& out, bool hostRules) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist before they are read: "%4" at the end of the text fails here.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    // The shift binds tighter than the "|": "%C3" gives 12 << 4 | 3 = 195.
    int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
    if (hostRules && v < 0x80) return false;
    out += static_cast<char>(v);
    // Skips the two digits; the loop's own step skips the "%".
    i += 2;
  }
  return true;
}

using Ip16 = std::array<uint8_t, 16>;

// Dotted-decimal IPv4: four fields of 1 to 3 digits, each at most 255, no
// leading zeros (a leading zero once meant octal; refusing it avoids doubt).
bool parseIPv4(std::string_view s, uint8_t* out) {
  // On failure `out` may already hold some fields, so callers must not use it then.
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    int v = 0;
    // Stopping after three digits keeps v at 999 or less. A fourth digit is left unread and fails
    // the "." test or the end test below.
    while (i < s.size() && isDigit(s[i]) && i - start < 3) {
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

// IPv6 text (RFC 4291): hex groups of 1 to 4 digits, at most one "::" that
// stands for at least one zero group, an optional dotted IPv4 tail in place
// of the last two groups. No zone.
bool parseIPv6(std::string_view s, Ip16& ip) {
  ip.fill(0);
  // Byte index in `ip` where "::" stood, or -1 while none has been seen.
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
    while (off < s.size() && isHex(s[off])) {
      if (off > 3) return false;
      acc = acc << 4 | static_cast<uint32_t>(unhex(s[off]));
      ++off;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // Without "::" the dotted tail must follow exactly six groups, that is 12 bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      // `s` still starts at this field, so digits just read as hex are read again as decimal.
      if (!parseIPv4(s, &ip[i])) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A group must be followed by a colon and something after it: "1:" fails, while "1::" passes
    // here and ends below.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left after 16 bytes means too many groups, as in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // Moves the groups written after "::" to the end and zeroes the gap. For "fe80::1", i is 4,
    // ellipsis 2 and n 12: bytes 2 and 3 go to 14 and 15, then bytes 2 to 13 become 0. Copying
    // runs backwards because source and target can overlap.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;
  }
  return true;
}

bool isV4Mapped(const Ip16& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// An address in its 16-byte form; IPv4 becomes ::ffff:a.b.c.d, so both
// spellings of an IPv4 address are the same value. `bits` is 32 for text
// written as IPv4, else 128.
bool parseIP(std::string_view s, Ip16& ip, int& bits) {
  uint8_t v4[4];
  if (parseIPv4(s, v4)) {
    ip.fill(0);
    ip[10] = ip[11] = 0xff;
    for (int i = 0; i < 4; ++i) ip[12 + i] = v4[i];
    bits = 32;
    return true;
  }
  bits = 128;
  return parseIPv6(s, ip);
}

struct IpRange {
  Ip16 net;
  int prefix;  // over the 16-byte form: an IPv4 /n is /96+n here
};

bool parseCIDR(std::string_view s, IpRange& r) {
  size_t slash = s.find('/');
  // Text without a slash is not a range, which sends a plain address to the name comparison in
  // matchesNoProxy.
  if (slash == std::string_view::npos) return false;
  int bits = 0;
  if (!parseIP(s.substr(0, slash), r.net, bits)) return false;
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || !allDigits(len)) return false;
  int n = 0;
  for (char c : len) {
    n = n * 10 + (c - '0');
    // Tested at each digit, so a long run of digits cannot overflow n.
    if (n > 128) return false;
  }
  if (n > bits) return false;
  r.prefix = n + (128 - bits);
  return true;
}

bool prefixEqual(const Ip16& a, const Ip16& b, int prefix) {
  int full = prefix / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  int rest = prefix % 8;
  // Must return before a[full] is read: with prefix 128, full is 16, one past the end.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

// A range holds IPv4 hosts only when it is an IPv4 range, written either as
// a.b.c.d/n or in its mapped form ::ffff:a.b.c.d/(96+n); every other IPv6
// range (::/0 included) holds no IPv4 host.
bool rangeContains(const IpRange& r, const Ip16& host) {
  // A prefix under 96 reaches beyond the mapped block, so it counts as an IPv6 range even if its
  // address is mapped.
  bool rangeV4 = r.prefix >= 96 && isV4Mapped(r.net);
  if (rangeV4 != isV4Mapped(host)) return false;
  return prefixEqual(r.net, host, r.prefix);
}

// ---- URL parsing ------------------------------------------------------------

struct RawURL {
  std::string scheme;
  bool hasAuthority = false;
  bool hasUserinfo = false;
  // Both are stored percent-decoded.
  std::string username, password;
  // Tells "user:@" (an empty password) from "user@" (none).
  bool hasPassword = false;
  // hostPort is the text as written; host is decoded and without brackets; port is without its
  // colon.
  std::string hostPort, host, port;
  std::string path;
  std::string query, fragment;
  // The URL ended in a bare "?", which leaves `query` empty.
  bool forceQuery = false;
};

bool validPortText(std::string_view colonPort) {
  return colonPort.empty() || (colonPort[0] == ':' && allDigits(colonPort.substr(1)));
}

// host = "[" IPv6 [ "%25" zone ] "]" [ ":" *DIGIT ] / reg-name [ ":" *DIGIT ]
bool parseHost(std::string_view h, RawURL& u) {
  std::string_view name, colonPort;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inner = h.substr(1, close - 1);
    colonPort = h.substr(close + 1);
    if (!validPortText(colonPort)) return false;
    Ip16 ip;
    // The zone's "%" is itself escaped: "[fe80::1%25eth0]" gives the host "fe80::1%eth0".
    size_t zone = inner.find("%25");
    if (zone == std::string_view::npos) {
      if (!parseIPv6(inner, ip)) return false;
      u.host = inner;
    } else {
      std::string_view zoneText = inner.substr(zone + 3);
      if (!parseIPv6(inner.substr(0, zone), ip) || zoneText.empty()) return false;
      for (char c : zoneText) {
        if (!isUnreserved(c) && c != '%') return false;
      }
      std::string decoded;
      if (!percentDecode(zoneText, decoded, false)) return false;
      u.host = std::string(inner.substr(0, zone)) + "%" + decoded;
    }
  } else {
    // Splitting at the first colon refuses an IPv6 address without brackets: "::1" leaves ":" plus
    // ":1", which is not a port.
    size_t colon = h.find(':');
    name = h.substr(0, colon);
    colonPort = colon == std::string_view::npos ? std::string_view{} : h.substr(colon);
    if (!validPortText(colonPort)) return false;
    for (char c : name) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != '%') return false;
    }
    if (!percentDecode(name, u.host, true)) return false;
  }
  u.hostPort = h;
  u.port = colonPort.empty() ? std::string() : std::string(colonPort.substr(1));
  return true;
}

// userinfo = *( unreserved / pct-encoded / sub-delims / ":" ), split at the
// last "@" of the authority; an "@" inside it is tolerated because user
// names that are mail addresses are common.
bool parseAuthority(std::string_view authority, RawURL& u) {
  size_t at = authority.rfind('@');
  std::string_view hostText = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parseHost(hostText, u)) return false;
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  u.hasUserinfo = true;
  // The first colon splits, so a password may contain more: "u:a:b" is user "u", password "a:b".
  // Splitting comes before decoding, so a "%3A" in the user name does not split it.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return percentDecode(userinfo, u.username, false);
  u.hasPassword = true;
  return percentDecode(userinfo.substr(0, colon), u.username, false) &&
         percentDecode(userinfo.substr(colon + 1), u.password, false);
}

// An RFC 3986 reader for absolute URLs; false when the text does not parse.
bool parseURL(std::string_view s, RawURL& u) {
  // The fragment is cut off first, so a "?" or "/" inside it cannot be taken for a query or path.
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  for (char c : s) {
    // As unsigned, bytes of 0x80 and above do not turn negative and pass the control-character
    // test.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }

  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      // Lower-cased here because parseProxyURL and portOrDefault compare exact lower-case names.
      u.scheme = asciiLower(s.substr(0, i));
      rest = s.substr(i + 1);
    }
    break;
  }

  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    if (q == rest.size() - 1) {
      u.forceQuery = true;
    } else {
      u.query = rest.substr(q + 1);
    }
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    // "scheme:rest" without "//" has no authority (an opaque URL); without a
    // scheme, a colon in the first segment means the text is malformed.
    if (!u.scheme.empty()) return true;
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
    u.path = rest;
    return true;
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.hasAuthority = true;
    if (!parseAuthority(authority, u)) return false;
  }
  std::string decodedPath;
  // Decoding only checks the escapes; the path is kept as written.
  if (!percentDecode(rest, decodedPath, false)) return false;
  u.path = rest;
  return true;
}

// Userinfo escaping of the common URL serialisation: unreserved characters
// and "$&+,;=" stay, everything else (":" included) becomes %XX.
std::string escapeUserinfo(std::string_view s) {
  static constexpr char upperHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=') {
      out += c;
    } else {
      // Unsigned, so that the shift cannot give a negative index into upperHex.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += upperHex[b >> 4];
      out += upperHex[b & 15];
    }
  }
  return out;
}

bool validDecimalPort(std::string_view s) {
  if (s.empty() || !allDigits(s)) return false;
  uint32_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked at each digit, so v never grows far enough to overflow.
    if (v > 65535) return false;
  }
  return true;
}

// Strips every bracket at either end, paired or not; "[::1]" becomes "::1".
std::string trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

// The strict split of "host:port" / "[host]:port".
bool strictSplit(std::string_view s, std::string_view& host, std::string_view& port) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (s[0] == '[') {
    size_t end = s.find(']');
    // The closing bracket must stand right before the last colon. "[::1]" without a port fails
    // here, and splitHostPort then trims it.
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return false;
  }
  // j and k start past the leading bracket pair, if there is one, so a stray bracket elsewhere is
  // refused.
  if (s.find('[', j) != std::string_view::npos) return false;
  if (s.find(']', k) != std::string_view::npos) return false;
  port = s.substr(i + 1);
  return true;
}

}  // namespace

std::string ParsedURL::portOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

// Rebuilds the URL with the password included. Userinfo is escaped afresh from its decoded form,
// so "%7Eme" comes back as "~me", while host and path keep their spelling.
std::string ParsedURL::toString() const {
  std::string out = scheme + "://";
  if (hasUserinfo) {
    out += escapeUserinfo(username);
    if (hasPassword) out += ":" + escapeUserinfo(password);
    out += "@";
  }
  out += hostPort;
  out += path;
  if (forceQuery) out += "?";
  return out;
}

Result<std::optional<ParsedURL>> parseProxyURL(std::string_view text) {
  std::string_view s = trimSpace(text);
  // Blank text means no proxy and is not an error.
  if (s.empty()) return std::optional<ParsedURL>{};
  // The explicit length 3 keeps the NUL in the set; without it the set would end before the NUL.
  if (s.size() > maxProxyURLBytes || s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail(errInvalid);
  }
  RawURL u;
  if (!parseURL(s, u)) return fail(errInvalid);
  // Also catches "proxy:8080", which parseURL reads as scheme "proxy" with no authority.
  if (u.host.empty()) return fail(errInvalid);
  if (!u.query.empty() || !u.fragment.empty()) return fail(errInvalid);
  if (!u.path.empty() && u.path != "/") return fail(errInvalid);
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "socks5") return fail(errScheme);

  ParsedURL p;
  p.scheme = u.scheme;
  p.hasUserinfo = u.hasUserinfo;
  p.username = u.username;
  p.hasPassword = u.hasPassword;
  p.password = u.password;
  p.hostPort = u.hostPort;
  p.host = u.host;
  p.port = u.port;
  p.path = u.path;
  p.forceQuery = u.forceQuery;
  return p;
}

std::pair<std::string, std::string> splitHostPort(std::string_view text) {
  std::string_view s = trimSpace(text);
  std::string_view host, port;
  if (strictSplit(s, host, port)) return {trimBrackets(host), std::string(port)};
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos &&
      validDecimalPort(s.substr(colon + 1))) {
    return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
  }
  return {trimBrackets(s), std::string()};
}

bool matchesNoProxy(std::string_view destination, std::string_view noProxy) {
  auto [rawHost, port] = splitHostPort(destination);
  if (!rawHost.empty() && rawHost.back() == '.') rawHost.pop_back();
  const std::string host = platform::unicodeLower(rawHost);
  // An empty destination host matches nothing, not even "*".
  if (host.empty()) return false;

  Ip16 addr;
  int addrBits = 0;
  const bool isAddr = parseIP(host, addr, addrBits);

  size_t start = 0;
  for (;;) {
    size_t comma = noProxy.find(',', start);
    std::string_view piece =
        trimSpace(noProxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      if (piece == "*") return true;
      auto [entryHost, entryPort] = splitHostPort(piece);
      // An entry without a port covers all ports, and a destination without one matches whatever
      // port the entry names. Otherwise the ports are compared as text.
      bool portApplies = entryPort.empty() || port.empty() || entryPort == port;
      IpRange range;
      if (!portApplies) {
        // a different port: this entry does not apply
      } else if (parseCIDR(entryHost, range)) {
        // An entry that parses as a range is never tried as a name, so a host name cannot match
        // it.
        if (isAddr && rangeContains(range, addr)) return true;
      } else {
        std::string_view name = entryHost;
        if (!name.empty() && name.back() == '.') name.remove_suffix(1);
        std::string lowered = platform::unicodeLower(name);
        std::string_view e = lowered;
        // "*.example.com", ".example.com" and "example.com" all reduce to the same name, so each
        // also matches example.com itself.
        if (e.starts_with("*.")) e.remove_prefix(2);
        if (e.starts_with(".")) e.remove_prefix(1);
        if (!e.empty()) {
          if (host == e) return true;
          // The suffix must begin at a label boundary. For "example.com" (11 characters),
          // "api.example.com" has a "." at index 15 - 11 - 1 = 3 and matches; "myexample.com" has
          // "y" at index 1 and does not. The size test comes first so the index cannot wrap.
          if (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.') return true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma, start equals the list's size; substr allows that and gives an empty
    // piece, which is skipped.
    start = comma + 1;
  }
  return false;
}

}  // namespace tavrin
