// The operating system, behind one set of headers, one per concern:
// entry.h (the process's entry, the service manager, stop signals),
// files.h, process.h (child processes), net.h (interfaces, sockets, name
// resolution) and system.h (the system's name and texts, randomness,
// threads). Implementations live in posix/*.cpp and windows/*.cpp, a file
// of the same name holding the same concern in both; nothing outside this
// folder includes a system header that differs between the two. The calls
// say what the agent needs (a private file, a stopped process), not how a
// system does it: no mode bits, errno values or descriptors cross this line.
#pragma once

#include "platform/entry.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system.h"
