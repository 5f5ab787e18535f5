// The agent's data folder on Windows.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin::platform::win {

// %ProgramData%\Tavrin, where the agent keeps its files by default.
std::string dataDir();

// Makes `dir` (the data folder) the agent's own, at every service start and
// from the install step: no junction or symbolic link on its path (refused,
// naming the element); made with the private access list when missing;
// otherwise an owner other than SYSTEM, Administrators, the service or the
// current user, or an access list that is not protected, grants anyone
// else or does not give the service full control, is taken over: owner and
// private access list on the folder and on everything inside it, junctions
// and links inside removed; a folder another account owned is emptied, so
// nothing it held is used. A folder the process cannot take over is refused
// with its owner and the way out.
Result<void> secureDataDir(const std::string& dir);

}  // namespace tavrin::platform::win
