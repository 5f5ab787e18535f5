// Stop requests on Windows: console control events and the service's stop
// controls cancel the run context that StopSignalCapture registered; the
// service's parameter-change control is its refresh request.
#include "platform/windows/stop_control.h"  // <windows.h> before the other system headers

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/entry.h"

namespace tavrin::platform {

namespace {

// Time a close, logoff or shutdown event waits for the run to finish its
// stop: the children's 5 s grace and the kill, with a margin. The system may
// end the process sooner; it decides.
constexpr auto kCloseWait = std::chrono::seconds(20);

struct StopState {
  std::mutex mu;
  std::condition_variable released;
  CancelContext* ctx = nullptr;
  std::function<void()> onRefresh;  // the registered run's refresh request
  uint64_t releases = 0;       // counts released captures
  bool stopRequested = false;  // a service stop that came before any capture
  bool isService = false;
};

StopState& stopState() {
  static StopState* s = new StopState;  // never destroyed: the handlers may run during exit
  return *s;
}

}  // namespace

namespace win {

// Cancels the registered run, or remembers the stop for the next capture
// when `remember` (a service must not lose a stop that came early).
bool requestStop(bool remember) {
  StopState& s = stopState();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.ctx) {
    s.ctx->cancel();
    return true;
  }
  if (remember) s.stopRequested = true;
  return remember;
}

bool requestRefresh() {
  StopState& s = stopState();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.onRefresh) return false;
  s.onRefresh();
  return true;
}

void markService() {
  StopState& s = stopState();
  std::lock_guard<std::mutex> lk(s.mu);
  s.isService = true;
}

BOOL WINAPI onConsoleControl(DWORD type) {
  StopState& s = stopState();
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Unhandled while no run is registered: the default handler ends the
      // process, as the signal would elsewhere.
      return requestStop(false) ? TRUE : FALSE;
    case CTRL_LOGOFF_EVENT: {
      std::lock_guard<std::mutex> lk(s.mu);
      // A service outlives the user's session.
      if (s.isService) return TRUE;
    }
      [[fallthrough]];
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      if (!requestStop(false)) return FALSE;
      // The system ends the process as soon as this returns: hold it until
      // the run has stopped its children and released the capture.
      std::unique_lock<std::mutex> lk(s.mu);
      const uint64_t seen = s.releases;
      s.released.wait_for(lk, kCloseWait, [&] { return s.releases != seen || !s.ctx; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace win

void blockStopSignals() {}

struct StopSignalCapture::Impl {};

StopSignalCapture::StopSignalCapture(CancelContext& ctx, std::function<void()> onRefresh) : impl_(nullptr) {
  // Registered once and never removed: removing it while a close event is
  // held in it could wait on the same console lock the event holds.
  static const bool registered = SetConsoleCtrlHandler(win::onConsoleControl, TRUE) != 0;
  (void)registered;
  StopState& s = stopState();
  std::lock_guard<std::mutex> lk(s.mu);
  s.ctx = &ctx;
  s.onRefresh = std::move(onRefresh);
  if (s.stopRequested) {
    s.stopRequested = false;
    ctx.cancel();
  }
}

Result<void> StopSignalCapture::started() const { return {}; }

StopSignalCapture::~StopSignalCapture() {
  StopState& s = stopState();
  std::lock_guard<std::mutex> lk(s.mu);
  s.ctx = nullptr;
  s.onRefresh = nullptr;
  ++s.releases;
  s.released.notify_all();
}

}  // namespace tavrin::platform
