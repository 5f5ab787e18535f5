// The public address report: pick the device's first global IPv6 address
// and tell the control plane about it.
#include "controlplane/ip_report.h"

#include <cstdio>
#include <map>
#include <string>

#include "base/json_writer.h"
#include "base/version.h"
#include "controlplane/control_plane.h"

namespace tavrin {

namespace {

constexpr size_t kDiscardLimit = 4096;

bool isV4Mapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// Global unicast and not unique-local: everything else an interface can
// carry (site-local and documentation prefixes included) counts as global.
bool isReportable(const std::array<uint8_t, 16>& a) {
  if (isV4Mapped(a)) return false;
  bool allZeroButLast = true;
  for (int i = 0; i < 15; ++i) {
    if (a[i] != 0) allZeroButLast = false;
  }
  if (allZeroButLast && (a[15] == 0 || a[15] == 1)) return false;  // :: and ::1
  if (a[0] == 0xff) return false;                                  // multicast
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;         // fe80::/10
  if ((a[0] & 0xfe) == 0xfc) return false;                         // fc00::/7
  return true;
}

}  // namespace

std::string formatIPv6(const std::array<uint8_t, 16>& a) {
  if (isV4Mapped(a)) {
    // Mapped IPv4 addresses read best in the mixed form RFC 5952 recommends.
    return "::ffff:" + std::to_string(a[12]) + "." + std::to_string(a[13]) + "." + std::to_string(a[14]) + "." +
           std::to_string(a[15]);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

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

std::string chooseGlobalIPv6(const std::vector<platform::NetworkInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& addr : iface.addresses) {
      if (!addr.v6) continue;
      if (isReportable(addr.bytes)) return formatIPv6(addr.bytes);
    }
  }
  return "";
}

std::string globalIPv6() {
  auto interfaces = platform::listInterfaces();
  if (!interfaces) return "";
  return chooseGlobalIPv6(*interfaces);
}

Result<void> ControlPlane::reportIP(CancelContext& ctx) {
  const std::map<std::string, std::string> table{
      {"client_version", std::string(agentVersion)},
      {"ipv6", globalIPv6()},
  };
  const HttpRequest req = newControlPlaneRequest("POST", "/v1/agent/ip-report", encodeTextTable(table));
  // The answer's body is never looked at; the client reads and drops at
  // most this much of it.
  auto resp = http_.send(ctx, req, [](int) { return BodyRule{kDiscardLimit, false}; });
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("control plane returned HTTP " + std::to_string(resp->status));
  return {};
}

}  // namespace tavrin
