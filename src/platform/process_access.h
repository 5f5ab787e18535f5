// Inside a process handle: for the platform implementations (and their
// tests) only; the rest of the agent treats a handle as opaque.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/process.h"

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
  static intptr_t id(const ProcessStart& s) { return s.id_; }
  static intptr_t token(const ProcessStart& s) { return s.token_; }
  static const std::string& path(const ProcessStart& s) { return s.path_; }
  static ProcessStart makeStart(intptr_t id, intptr_t token, std::string path) {
    ProcessStart s;
    s.id_ = id;
    s.token_ = token;
    s.path_ = std::move(path);
    return s;
  }
  // Marks the start finished.
  static void clear(ProcessStart& s) {
    s.id_ = -1;
    s.token_ = -1;
  }
};

// The watch of last resort: a thread of its own blocks in waitProcess and
// then calls onEnd. Fails when no thread can be had.
Result<void> watchOnOwnThread(const ProcessHandle& p, std::function<void(Result<void>)> onEnd);

}  // namespace tavrin::platform
