// The outbound proxy URL, the agent's lenient host/port split and the bypass
// list matcher. Everything here is a pure function of its arguments.

#include "http/proxy.h"

#include <cstdint>
#include <iterator>

#include "base/ip_address.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tavrin {

namespace {

// Reading a proxy URL runs from parseProxyURL through parseURL, parseAuthority and parseHost,
// which fill a RawURL step by step; only then are the stricter proxy rules applied and the parts
// copied into a ParsedURL. ParsedURL::toString writes such a value back, escaping the user name
// and password that the reading decoded. matchesNoProxy is a separate path: it puts the
// destination and each entry of the list through splitHostPort, so both sides are cut by the same
// rules before they are compared.
constexpr size_t maxProxyURLBytes = 2048;
constexpr const char* errInvalid = "proxy URL is invalid";

bool isUnreserved(char c) {
  return asciiIsAlpha(c) || asciiIsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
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
// Percent-decodes `s`; false on a malformed escape. With `hostRules`, an
// escape may only stand for a byte outside ASCII, so that a decoded host can
// never gain a "/", ":" or "@" it did not show.
bool percentDecode(std::string_view s, std::string& out, bool hostRules) {
  // `s` must not view `out`, which is emptied before `s` is read. After a false return `out` may
  // hold the part decoded so far.
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !asciiIsHexDigit(s[i + 1]) || !asciiIsHexDigit(s[i + 2])) return false;
    int v = asciiHexValue(s[i + 1]) << 4 | asciiHexValue(s[i + 2]);
    // "%2F" gives 2 << 4 | 15 = 0x2F and is refused in a host; "%C3" gives 0xC3 and passes.
    if (hostRules && v < 0x80) return false;
    out += static_cast<char>(v);
    i += 2;
  }
  return true;
}

// "proxy URL must use http, https, or socks5": the schemes of every kind.
std::string schemeError() {
  std::string out = "proxy URL must use ";
  const size_t n = std::size(kProxyKinds);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? ", or " : ", ";
    out += proxyKindInfo(kProxyKinds[i]).scheme;
  }
  return out;
}

// ---- URL parsing ------------------------------------------------------------

struct RawURL {
  std::string scheme;
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string username, password;
  // Tells "user:@host", with an empty password, from "user@host", with none.
  bool hasPassword = false;
  // hostPort is the text as written, brackets and escapes included; host is decoded and without
  // brackets, port without its colon.
  std::string hostPort, host, port;
  std::string path;
  std::string query, fragment;
  // A "?" with nothing after it: no query, yet toString must write it back.
  bool forceQuery = false;
};

// Takes the port with its colon, so that anything else after a "]" is refused: "[::1]x" leaves
// "x".
bool validPortText(std::string_view colonPort) {
  return colonPort.empty() || (colonPort[0] == ':' && asciiAllDigits(colonPort.substr(1)));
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
    // "[fe80::1%25eth0]:1080" gives the host "fe80::1%eth0" and the port "1080": the "%25" is the
    // escaped "%" before the zone, and the + 3 below steps over it.
    size_t zone = inner.find("%25");
    if (zone == std::string_view::npos) {
      if (!parseIPv6(inner)) return false;
      u.host = inner;
    } else {
      std::string_view zoneText = inner.substr(zone + 3);
      if (!parseIPv6(inner.substr(0, zone)) || zoneText.empty()) return false;
      for (char c : zoneText) {
        if (!isUnreserved(c) && c != '%') return false;
      }
      std::string decoded;
      if (!percentDecode(zoneText, decoded, false)) return false;
      u.host = std::string(inner.substr(0, zone)) + "%" + decoded;
    }
  } else {
    // The first colon starts the port, so an IPv6 address without brackets fails: "fe80::1" leaves
    // "::1", which is not a colon and digits.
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
  // "me@corp:pw@proxy:3128" splits into "me@corp:pw" and "proxy:3128". With a search from the
  // front the host would be "corp".
  size_t at = authority.rfind('@');
  std::string_view hostText = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parseHost(hostText, u)) return false;
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  u.hasUserinfo = true;
  // The first colon ends the user name, so a password may contain further colons while a colon in
  // the user name has to be written %3A.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return percentDecode(userinfo, u.username, false);
  u.hasPassword = true;
  return percentDecode(userinfo.substr(0, colon), u.username, false) &&
         percentDecode(userinfo.substr(colon + 1), u.password, false);
}

// An RFC 3986 reader for absolute URLs; false when the text does not parse.
bool parseURL(std::string_view s, RawURL& u) {
  // The fragment goes first, because a "?" or "/" after the "#" belongs to it and must not be
  // taken for a query or a path.
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  for (char c : s) {
    // Unsigned, since where char is signed a byte from 0x80 up would be negative and count as a
    // control character.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }

  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (asciiIsAlpha(c)) continue;
    if (asciiIsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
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
    // The first "/" ends the authority even inside a password, which therefore has to carry it as
    // %2F.
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.hasAuthority = true;
    if (!parseAuthority(authority, u)) return false;
  }
  std::string decodedPath;
  // Decoded only to refuse malformed escapes; the path is kept as written.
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
      // Unsigned, so that the shift gives an index from 0 to 15: byte 0xC3 becomes "%C3".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += upperHex[b >> 4];
      out += upperHex[b & 15];
    }
  }
  return out;
}

bool validDecimalPort(std::string_view s) {
  if (s.empty() || !asciiAllDigits(s)) return false;
  uint32_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Tested after every digit, so v is at most 65535 before the next multiplication and digits of
    // any length cannot overflow it. Leading zeros pass.
    if (v > 65535) return false;
  }
  return true;
}

// Strips any run of either bracket from both ends, paired or not.
std::string trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

// The strict split of "host:port" / "[host]:port".
bool strictSplit(std::string_view s, std::string_view& host, std::string_view& port) {
  // "[::1]:443" has its last colon at 5, right behind the "]" at 4, and gives "::1" and "443".
  // "::1" alone fails, as the part before its last colon still holds a colon. The port's text is
  // not checked here.
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  // Where the searches for stray brackets begin: past the opening and the closing one when the
  // host is bracketed, else at the start.
  size_t j = 0, k = 0;
  if (s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (s.find('[', j) != std::string_view::npos) return false;
  if (s.find(']', k) != std::string_view::npos) return false;
  port = s.substr(i + 1);
  return true;
}

}  // namespace

// kProxyKinds holds every kind in the enum's order: the value after its last
// one has no row in the table.
constexpr bool everyKindListed() {
  for (size_t i = 0; i < std::size(kProxyKinds); ++i) {
    // Catches an entry out of order, repeated or left out in the middle; the return below catches
    // one left out at the end.
    if (static_cast<size_t>(kProxyKinds[i]) != i) return false;
  }
  return proxyKindInfo(static_cast<ProxyKind>(std::size(kProxyKinds))).scheme.empty();
}
static_assert(everyKindListed(), "kProxyKinds must list every ProxyKind in order");

std::optional<ProxyKind> proxyKindOfScheme(std::string_view scheme) {
  for (ProxyKind kind : kProxyKinds) {
    if (proxyKindInfo(kind).scheme == scheme) return kind;
  }
  return std::nullopt;
}

// The port itself stays empty when the URL gave none, so toString does not add a default.
std::string ParsedURL::portOrDefault() const {
  if (!port.empty()) return port;
  return std::string(proxyKindInfo(kind).defaultPort);
}

std::string ParsedURL::toString() const {
  std::string out = std::string(scheme()) + "://";
  // The result carries the password, escaped but readable. An "@" in the user name comes out as
  // %40, so parsing the result finds the same parts.
  if (hasUserinfo) {
    out += escapeUserinfo(username);
    if (hasPassword) out += ":" + escapeUserinfo(password);
    out += "@";
  }
  // The text as written rather than host and port, which have lost the brackets and the escaping
  // of a zone.
  out += hostPort;
  out += path;
  if (forceQuery) out += "?";
  return out;
}

Result<std::optional<ParsedURL>> parseProxyURL(std::string_view text) {
  std::string_view s = trimSpace(text);
  // Blank text is a success without a value, meaning no proxy, and not an error.
  if (s.empty()) return std::optional<ParsedURL>{};
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  if (s.size() > maxProxyURLBytes || s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail(errInvalid);
  }
  RawURL u;
  if (!parseURL(s, u)) return fail(errInvalid);
  if (u.host.empty()) return fail(errInvalid);
  if (!u.query.empty() || !u.fragment.empty()) return fail(errInvalid);
  if (!u.path.empty() && u.path != "/") return fail(errInvalid);
  const std::optional<ProxyKind> kind = proxyKindOfScheme(u.scheme);
  if (!kind) return fail(schemeError());

  ParsedURL p;
  p.kind = *kind;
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
  // Text with one colon and no bracket was already split above. What has several colons falls
  // through whole, so "::1" and "fd00::/8" come back uncut with an empty port.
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
  // An empty destination matches nothing, not even "*".
  if (host.empty()) return false;

  // Empty for a host name: names are not looked up here, so an address range only matches a
  // destination written as an address.
  const std::optional<IpAddress> addr = parseIP(host);

  size_t start = 0;
  for (;;) {
    size_t comma = noProxy.find(',', start);
    std::string_view piece =
        trimSpace(noProxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      if (piece == "*") return true;
      auto [entryHost, entryPort] = splitHostPort(piece);
      // A port restricts an entry only when both sides have one: "example.com:8443" misses
      // "example.com:443" but matches "example.com". Ports are compared as text.
      bool portApplies = entryPort.empty() || port.empty() || entryPort == port;
      std::optional<IpRange> range;
      if (!portApplies) {
        // a different port: this entry does not apply
      } else if ((range = parseCIDR(entryHost))) {
        if (addr && range->contains(addr->bytes)) return true;
      } else {
        std::string_view name = entryHost;
        if (!name.empty() && name.back() == '.') name.remove_suffix(1);
        std::string lowered = platform::unicodeLower(name);
        std::string_view e = lowered;
        // "*.example.com", ".example.com" and "example.com" all come down to "example.com", so
        // each matches the domain itself and everything under it.
        if (e.starts_with("*.")) e.remove_prefix(2);
        if (e.starts_with(".")) e.remove_prefix(1);
        if (!e.empty()) {
          if (host == e) return true;
          // The byte before the suffix must be a dot: for "example.com" (11), "api.example.com"
          // (15) has one at index 3, while "badexample.com" (14) has "d" at index 2. The size test
          // comes first so that the index cannot wrap below zero.
          if (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.') return true;
        }
      }
    }
    // Tested after the piece is handled, so the last entry, which no comma follows, counts too.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace tavrin
