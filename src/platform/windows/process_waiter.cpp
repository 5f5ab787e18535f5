// The one thread that waits for every watched process on Windows.
#include "platform/windows/process_waiter.h"

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/process_access.h"
#include "platform/system.h"
#include "platform/windows/process.h"

namespace tavrin::platform::win {

namespace {

// The one thread that waits for every watched process: WaitForMultipleObjects
// over an event for changes and the processes' handles. The list changes
// under the lock only; the thread waits on a copy of it, and a change sets
// the event so that the next wait sees it. The thread starts on first use
// and ends when no process is left to wait for (the next watch starts
// another).
class ProcessWaiter {
 public:
  Result<void> watch(const ProcessHandle& p, HANDLE h, std::function<void(Result<void>)> onEnd) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // One wait takes at most MAXIMUM_WAIT_OBJECTS handles, the event among
      // them; the agent runs far fewer clients, but should more come, the
      // others get a thread each.
      if (watches_.size() + 1 < MAXIMUM_WAIT_OBJECTS) {
        if (auto started = startLocked(); started) {
          watches_.push_back(Watch{p, h, std::move(onEnd)});
          SetEvent(changed_);
          return {};
        }
      }
    }
    return watchOnOwnThread(p, std::move(onEnd));
  }

 private:
  struct Watch {
    ProcessHandle process;
    HANDLE handle = nullptr;
    std::function<void(Result<void>)> onEnd;
  };

  Result<void> startLocked() {
    if (running_) return {};
    if (!changed_) {
      changed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (!changed_) return fail(winError("create event", GetLastError()));
    }
    if (auto started = Thread::startDetached("the waiting thread", [this] { loop(); }); !started) {
      return fail(started.error());
    }
    running_ = true;
    return {};
  }

  void loop() {
    std::vector<HANDLE> handles;
    for (;;) {
      handles.clear();
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (watches_.empty()) {
          running_ = false;
          return;
        }
        handles.push_back(changed_);
        for (const Watch& w : watches_) handles.push_back(w.handle);
      }
      const DWORD n = static_cast<DWORD>(handles.size());
      const DWORD got = WaitForMultipleObjects(n, handles.data(), FALSE, INFINITE);
      if (got == WAIT_OBJECT_0) continue;  // the list changed
      if (got > WAIT_OBJECT_0 && got < WAIT_OBJECT_0 + n) {
        // The lowest ended index is reported: of several processes ended at
        // once, the one watched first comes first. Only this thread removes
        // watches, so the handle is still listed.
        finish(handles[got - WAIT_OBJECT_0]);
        continue;
      }
      // The wait itself failed (it cannot with handles that are open):
      // rather than spin, each watched process gets a thread of its own.
      std::vector<Watch> moved;
      {
        std::lock_guard<std::mutex> lk(mu_);
        moved.swap(watches_);
      }
      for (Watch& w : moved) {
        if (!watchOnOwnThread(w.process, w.onEnd)) {
          w.onEnd(fail(winError("wait", GetLastError())));
        }
      }
    }
  }

  void finish(HANDLE h) {
    Watch ended;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->handle != h) continue;
        ended = std::move(*it);
        watches_.erase(it);
        break;
      }
    }
    if (!ended.onEnd) return;
    const intptr_t serial = ProcessAccess::token(ended.process);
    // Usually the client's job ended with it and the end is reported at
    // once. When something it started outlives it, that wait takes up to
    // the grace and the kill: it gets a thread of its own, so that the
    // other clients' ends are not held up behind it.
    if (othersRunInJob(serial)) {
      auto late = [serial, h = ended.handle, onEnd = ended.onEnd] { onEnd(finishEnded(serial, h)); };
      if (Thread::startDetached("the job's wait", std::move(late))) return;
      // No thread to be had: the rest of the job is ended here.
    }
    ended.onEnd(finishEnded(serial, ended.handle));
  }

  std::mutex mu_;
  bool running_ = false;
  HANDLE changed_ = nullptr;  // auto-reset: set when the list changes
  std::vector<Watch> watches_;
};

ProcessWaiter& processWaiter() {
  static ProcessWaiter* w = new ProcessWaiter;  // never destroyed: its thread may outlive static teardown
  return *w;
}

}  // namespace

Result<void> watchOnWaiter(const ProcessHandle& p, HANDLE h, std::function<void(Result<void>)> onEnd) {
  return processWaiter().watch(p, h, std::move(onEnd));
}

}  // namespace tavrin::platform::win
