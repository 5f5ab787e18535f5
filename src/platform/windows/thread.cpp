// Threads on Windows: the C++ runtime's, whose start failure (a
// std::system_error) is turned into an error here, at the platform's edge.
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system.h"

namespace tavrin::platform {

struct Thread::Impl {
  std::thread thread;
};

Result<Thread> Thread::start(std::string_view what, std::function<void()> body) {
  try {
    return Thread(new Impl{std::thread(std::move(body))});
  } catch (const std::system_error& e) {
    return fail(Error::os("start " + std::string(what) + ": " + e.what(), e.code().value()));
  }
}

void Thread::join() {
  impl_->thread.join();
  delete std::exchange(impl_, nullptr);
}

void Thread::detach() {
  impl_->thread.detach();
  delete std::exchange(impl_, nullptr);
}

}  // namespace tavrin::platform
