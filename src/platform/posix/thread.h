// What the POSIX platform code knows of a Thread beyond the portable calls:
// its pthread, to signal it.
#pragma once

#include <pthread.h>

#include "platform/system.h"

namespace tavrin::platform {

struct Thread::Impl {
  pthread_t id;
};

}  // namespace tavrin::platform
