// The install step on Windows.
#pragma once

namespace tavrin::platform::win {

// The install step an installer runs (as an administrator or SYSTEM) after
// registering the service and before starting it: `<program>
// <kInstallStepArg> [--token-file PATH|-] [--proxy-url URL | --keep-proxy-url]`,
// or before a removal `<program> <kInstallStepArg> --wait-stopped`.
// runMain hands such a start to the program's body as it is, neither as a
// service nor with the console's log queue; the step (core/install.h) makes
// the data folder the agent's own, stores the token, device-id and proxy
// files there and has install_step.cpp set the service options an MSI cannot
// (quoted path, virtual account, SID type, recovery, preshutdown time,
// description). 0 when all is done.
inline constexpr wchar_t kInstallStepArg[] = L"--tavrin-internal-install";

}  // namespace tavrin::platform::win
