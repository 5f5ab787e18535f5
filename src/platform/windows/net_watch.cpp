// Address change notices on Windows: the IP helper's notifications of IPv6
// unicast address and interface changes. The system calls them on a thread
// of its own pool, so the agent keeps no thread for them.
#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <utility>

#include "platform/net.h"

namespace tavrin::platform {

namespace {

class IpHelperWatch final : public AddressWatch {
 public:
  explicit IpHelperWatch(std::function<void()> onChange) : onChange_(std::move(onChange)) {}

  // CancelMibChangeNotify2 returns once no callback of the notification
  // runs any more.
  ~IpHelperWatch() override {
    if (addresses_) CancelMibChangeNotify2(addresses_);
    if (interfaces_) CancelMibChangeNotify2(interfaces_);
  }

  Result<void> start() {
    if (DWORD rc = NotifyUnicastIpAddressChange(AF_INET6, onAddress, this, FALSE, &addresses_); rc != NO_ERROR) {
      addresses_ = nullptr;
      return fail(win::winError("NotifyUnicastIpAddressChange", rc));
    }
    if (DWORD rc = NotifyIpInterfaceChange(AF_INET6, onInterface, this, FALSE, &interfaces_); rc != NO_ERROR) {
      interfaces_ = nullptr;
      return fail(win::winError("NotifyIpInterfaceChange", rc));
    }
    return {};
  }

 private:
  static VOID WINAPI onAddress(PVOID self, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<IpHelperWatch*>(self)->onChange_();
  }
  static VOID WINAPI onInterface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<IpHelperWatch*>(self)->onChange_();
  }

  std::function<void()> onChange_;
  HANDLE addresses_ = nullptr;
  HANDLE interfaces_ = nullptr;
};

}  // namespace

// The notifications have no failure of their own once registered: `onLost`
// is never called here.
Result<std::unique_ptr<AddressWatch>> watchAddressChanges(std::function<void()> onChange,
                                                          std::function<void(const Error&)>) {
  auto watch = std::make_unique<IpHelperWatch>(std::move(onChange));
  if (auto started = watch->start(); !started) return fail(started.error());
  return std::unique_ptr<AddressWatch>(std::move(watch));
}

}  // namespace tavrin::platform
