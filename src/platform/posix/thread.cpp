// Threads on POSIX systems: pthreads, with the stack size the program asks
// for (the static router programs set theirs at link time).
#include <pthread.h>

#include <memory>
#include <utility>

#include "platform/system.h"
#include "platform/posix/os_error.h"
#include "platform/posix/thread.h"

namespace tavrin::platform {
namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Result<Thread> Thread::start(std::string_view what, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t id;
  if (const int e = pthread_create(&id, nullptr, runBody, owned.get()); e != 0) {
    return fail(posixError("start " + std::string(what), e));
  }
  owned.release();  // the thread's own now
  return Thread(new Impl{id});
}

void Thread::join() {
  pthread_join(impl_->id, nullptr);
  delete std::exchange(impl_, nullptr);
}

void Thread::detach() {
  pthread_detach(impl_->id);
  delete std::exchange(impl_, nullptr);
}

}  // namespace tavrin::platform
