// Inside a process handle: for the platform implementations (and their
// tests) only; the rest of the agent treats a handle as opaque.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/platform.h"

namespace tavrin::platform {

struct ProcessAccess {
  static intptr_t id(const ProcessHandle& h) { return h.id_; }
  static intptr_t token(const ProcessHandle& h) { return h.token_; }
  static ProcessHandle make(intptr_t id, intptr_t token) {
    ProcessHandle h;
    h.id_ = id;
    h.token_ = token;
    return h;
  }
};

// The watch of last resort: a thread of its own blocks in waitProcess and
// then calls onEnd. Fails when no thread can be had.
Result<void> watchOnOwnThread(const ProcessHandle& p, std::function<void(Result<void>)> onEnd);

}  // namespace tavrin::platform
