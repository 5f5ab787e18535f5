// The proxy URL and the bypass list (src/http/proxy.h).
//
// The first byte chooses the check; the rest is its input.
//  0: parseProxyURL. A URL accepted has a known scheme and a host, and its
//     toString text parses to the same record (when that text is within the
//     setting's 2048-byte limit: escaping can make it longer than the input)
//     and is printable ASCII; its default port is right for the scheme.
//  1: splitHostPort on the text never fails; a port it gives ends the
//     trimmed text after a colon. For a host and a decimal port made from
//     the bytes, the
//     split of host:port (or [host]:port for a host with a colon) gives them
//     back.
//  2: matchesNoProxy with a destination and two lists from the bytes: "A,B"
//     matches exactly when A or B does; "*" matches every destination with a
//     host; a list naming the destination's host matches it, also with the
//     destination's port and not with another, and as a ".suffix" or "*."
//     entry for a name under it but not for a name that only ends alike.
//  3: IPv4 ranges: an address made from the bytes is inside a.b.c.d/n
//     exactly when its first n bits are those of the range, and inside the
//     mapped ::ffff:a.b.c.d/(96+n) alike; no IPv6 range such as ::/0 holds it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "http/proxy.h"
#include "fuzz_common.h"

using namespace tavrin;

namespace {

void checkURL(std::string_view text) {
  auto parsed = parseProxyURL(text);
  if (!parsed || !*parsed) return;
  const ParsedURL& p = **parsed;
  FUZZ_CHECK(!p.host.empty(), "text", text);
  FUZZ_CHECK(p.path.empty() || p.path == "/", "text", text);
  FUZZ_CHECK(asciiLower(trimSpace(text)).starts_with(std::string(p.scheme()) + ":"), "text", text);
  const std::string port = p.portOrDefault();
  if (p.port.empty()) {
    // Each kind's own port, written out here rather than read from its table.
    std::string_view want;
    switch (p.kind) {
      case ProxyKind::http:
        want = "80";
        break;
      case ProxyKind::https:
        want = "443";
        break;
      case ProxyKind::socks5:
        want = "1080";
        break;
    }
    FUZZ_CHECK(port == want, "text", text);
  } else {
    FUZZ_CHECK(port == p.port, "text", text);
  }

  const std::string s = p.toString();
  for (unsigned char c : s) FUZZ_CHECK(c > 0x20 && c < 0x7f, "text", text, "toString", s);
  if (s.size() > 2048) return;
  auto again = parseProxyURL(s);
  FUZZ_CHECK(again.has_value() && again->has_value(), "text", text, "toString", s);
  FUZZ_CHECK(**again == p, "text", text, "toString", s, "host", (*again)->host, "was", p.host);
  FUZZ_CHECK((*again)->toString() == s, "toString", s);
}

void checkSplit(std::string_view text) {
  const auto [host, port] = splitHostPort(text);
  const std::string_view trimmed = trimSpace(text);
  if (!port.empty()) FUZZ_CHECK(trimmed.ends_with(":" + port), "text", text, "port", port);
  FUZZ_CHECK(host.size() + port.size() <= trimmed.size(), "text", text, "host", host);

  // A host of printable ASCII without brackets or spaces, and a decimal port.
  std::string h;
  for (char c : text) {
    if (c > 0x20 && c < 0x7f && c != '[' && c != ']') h += c;
  }
  if (h.size() > 40) h.resize(40);
  const std::string p = std::to_string(text.size() * 977 % 65536);
  const std::string joined = h.find(':') == std::string::npos ? h + ":" + p : "[" + h + "]:" + p;
  const auto [h2, p2] = splitHostPort(joined);
  FUZZ_CHECK(h2 == h && p2 == p, "joined", joined, "host", h2, "port", p2);
}

// A host name of letters, digits, '-' and inner dots, from the bytes.
std::string hostName(FuzzedDataProvider& fdp) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-.";
  std::string h;
  const size_t n = fdp.ConsumeIntegralInRange<size_t>(1, 24);
  for (size_t i = 0; i < n; ++i) h += kChars[fdp.ConsumeIntegralInRange<size_t>(0, sizeof kChars - 2)];
  while (!h.empty() && h.front() == '.') h.erase(h.begin());
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h.empty() ? "a" : h;
}

void checkNoProxy(FuzzedDataProvider& fdp) {
  const std::string dest = fdp.ConsumeRandomLengthString(64);
  const std::string a = fdp.ConsumeRandomLengthString(128);
  const std::string b = fdp.ConsumeRandomLengthString(128);
  const bool ma = matchesNoProxy(dest, a);
  const bool mb = matchesNoProxy(dest, b);
  FUZZ_CHECK(matchesNoProxy(dest, a + "," + b) == (ma || mb), "destination", dest, "a", a, "b", b);

  std::string host = splitHostPort(dest).first;
  if (!host.empty() && host.back() == '.') host.pop_back();
  FUZZ_CHECK(matchesNoProxy(dest, a + ", * ," + b) == !host.empty(), "destination", dest);

  // A plain name and its ".suffix" entries.
  const std::string name = hostName(fdp);
  const std::string port = std::to_string(fdp.ConsumeIntegralInRange(1, 65535));
  const std::string other = std::to_string(fdp.ConsumeIntegralInRange(1, 65535));
  FUZZ_CHECK(matchesNoProxy(name, name), "name", name);
  FUZZ_CHECK(matchesNoProxy(name + ":" + port, " " + name + " "), "name", name);
  FUZZ_CHECK(matchesNoProxy(name + ":" + port, name + ":" + port), "name", name);
  FUZZ_CHECK(matchesNoProxy(name + ":" + port, name + ":" + other) == (port == other), "name", name);
  FUZZ_CHECK(matchesNoProxy("sub." + name + ":" + port, "." + name), "name", name);
  FUZZ_CHECK(matchesNoProxy("sub." + name, "*." + name), "name", name);
  // A suffix entry matches at a dot only.
  FUZZ_CHECK(!matchesNoProxy("x" + name, "." + name), "name", name);
}

std::string dotted(uint32_t a) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

void checkRanges(FuzzedDataProvider& fdp) {
  const uint32_t addr = fdp.ConsumeIntegral<uint32_t>();
  const uint32_t net = fdp.ConsumeIntegral<uint32_t>();
  const int n = fdp.ConsumeIntegralInRange(0, 32);
  const uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  const bool inside = (addr & mask) == (net & mask);
  const std::string host = dotted(addr);
  const std::string range = dotted(net) + "/" + std::to_string(n);
  FUZZ_CHECK(matchesNoProxy(host, range) == inside, "host", host, "range", range);
  FUZZ_CHECK(matchesNoProxy(host + ":443", range) == inside, "host", host, "range", range);
  const std::string mapped = "::ffff:" + dotted(net) + "/" + std::to_string(96 + n);
  FUZZ_CHECK(matchesNoProxy(host, mapped) == inside, "host", host, "range", mapped);
  FUZZ_CHECK(!matchesNoProxy(host, "::/0"), "host", host);
  FUZZ_CHECK(!matchesNoProxy("[2001:db8::1]", range), "range", range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  FuzzedDataProvider fdp(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: checkURL(text); break;
    case 1: checkSplit(text); break;
    case 2: checkNoProxy(fdp); break;
    default: checkRanges(fdp); break;
  }
  return 0;
}
