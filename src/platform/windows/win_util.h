// Every internal header of the Windows implementation, for what uses many
// of them (the install step, the unit tests). Each concern has a header of
// its own; a file that needs one includes that one.
#pragma once

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include "platform/windows/command_line.h"
#include "platform/windows/console_interrupt.h"
#include "platform/windows/data_dir.h"
#include "platform/windows/install_step.h"
#include "platform/windows/security.h"
#include "platform/windows/service_log.h"
#include "platform/windows/service_output.h"
#include "platform/windows/stop_control.h"
