// The public address report: pick the device's first global IPv6 address
// and tell the control plane about it.
#include "controlplane/ip_report.h"

#include <string>

#include "base/ip_address.h"
#include "controlplane/call.h"
#include "controlplane/control_plane.h"

namespace tavrin {

namespace {

// Global unicast and not unique-local: everything else an interface can
// carry (site-local and documentation prefixes included) counts as global.
bool isReportable(const IpBytes& a) {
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

std::string chooseGlobalIPv6(const std::vector<platform::NetworkInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& addr : iface.addresses) {
      // Not yet the interface's (duplicate address detection running), or
      // never to be (detection failed).
      if (!addr.v6 || addr.tentative) continue;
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

Result<void> ControlPlane::reportIP(CancelContext& ctx) { return reportIP(ctx, globalIPv6()); }

Result<void> ControlPlane::reportIP(CancelContext& ctx, const std::string& ipv6) {
  const HttpRequest req = newControlPlaneRequest("POST", "/v1/agent/ip-report", callBody({{"ipv6", ipv6}}));
  // The answer's body is never looked at.
  auto answer = callControlPlane(http_, ctx, req, CallRules{});
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace tavrin
