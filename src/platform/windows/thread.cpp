// Threads on Windows: the C++ runtime's, whose start failure (a
// std::system_error) is turned into an error here, at the platform's edge.
#include <system_error>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace tavrin::platform {

struct Thread::Impl {
  std::thread thread;
};

namespace {

Result<std::thread> create(std::string_view what, std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(Error::os("start " + std::string(what) + ": " + e.what(), e.code().value()));
  }
}

}  // namespace

Result<Thread> Thread::start(std::string_view what, std::function<void()> body) {
  auto t = create(what, std::move(body));
  if (!t) return fail(t.error());
  return Thread(new Impl{std::move(*t)});
}

Result<void> Thread::startDetached(std::string_view what, std::function<void()> body) {
  auto t = create(what, std::move(body));
  if (!t) return fail(t.error());
  t->detach();
  return {};
}

void Thread::join() {
  impl_->thread.join();
  delete std::exchange(impl_, nullptr);
}

}  // namespace tavrin::platform
