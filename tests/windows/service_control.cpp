// Sends one control code to an installed service, as `sc control NAME CODE`
// does (Wine's sc has no `control` command):
//   service_control.exe NAME paramchange|interrogate|NUMBER
// Exits 0 when the service manager delivered it, else 1 with the error code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_control NAME paramchange|interrogate|NUMBER\n");
    return 2;
  }
  DWORD control = 0;
  if (std::strcmp(argv[2], "paramchange") == 0) {
    control = SERVICE_CONTROL_PARAMCHANGE;
  } else if (std::strcmp(argv[2], "interrogate") == 0) {
    control = SERVICE_CONTROL_INTERROGATE;
  } else {
    control = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    std::fprintf(stderr, "OpenSCManager: error %lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceA(manager, argv[1], SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE);
  if (!service) {
    std::fprintf(stderr, "OpenService %s: error %lu\n", argv[1], GetLastError());
    CloseServiceHandle(manager);
    return 1;
  }
  SERVICE_STATUS status{};
  const BOOL ok = ControlService(service, control, &status);
  const DWORD err = ok ? 0 : GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!ok) {
    std::fprintf(stderr, "ControlService %lu: error %lu\n", control, err);
    return 1;
  }
  std::printf("state %lu, controls accepted 0x%lx\n", status.dwCurrentState, status.dwControlsAccepted);
  return 0;
}
