// Process entry on POSIX systems: the standard descriptors made safe, the
// log output set up and the signal dispositions a parent may have handed on
// put back, then the work runs with its arguments.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/posix/log_output.h"

namespace tavrin::platform {

namespace {

// A parent that started the agent with standard input, output or error
// closed (`2>&-` in an init script) would hand the next file the agent opens
// that number: the instance lock would receive every log line, and the
// tunnel clients would inherit sockets as their output. So before anything
// is opened, each of 0, 1 and 2 that is not open is opened on /dev/null, as
// long-running daemons do. Without /dev/null (a broken chroot) the agent
// cannot make them safe and does not start; there is nowhere to say so.
void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got;
    do {
      got = ::open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    } while (got == -1 && errno == EINTR);
    if (got != fd) ::_exit(1);
  }
}

}  // namespace

int runMain(int argc, char** argv, const std::function<int(const std::vector<std::string>& args)>& body) {
  openMissingStandardDescriptors();
  posix::useNonBlockingLogOutput();
  // A parent that ignored SIGCHLD would hand that on: the kernel would then
  // reap the tunnel clients itself and their exit statuses would be lost.
  ::signal(SIGCHLD, SIG_DFL);
  // A log reader that goes away (a pipe closed, an ssh session ended) must
  // not end the agent: a write that fails is simply lost. Tunnel clients
  // start with the default action again.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return body(args);
}

}  // namespace tavrin::platform
