// Log lines on POSIX: written without ever waiting for a reader.
#pragma once

namespace tavrin::platform::posix {

// Sends the agent's log lines to standard error without blocking: a line
// that the reader has no room for right now (a stuck log collector, a full
// pipe) is dropped and counted, and the first line that gets through again
// is preceded by a WARN line saying how many were dropped. Called once at
// start, after the standard descriptors are known to be open.
void useNonBlockingLogOutput();

}  // namespace tavrin::platform::posix
