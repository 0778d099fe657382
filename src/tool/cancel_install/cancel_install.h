// Removing a fresh installation that failed or was cancelled: the main client's uninstaller
// is started with the options "cancel-install" and "force-uninstall" and left to run; the
// installer does not wait for it.
//
// Thread: the caller's (the window's handlers); no state. A missing uninstaller is logged.
#pragma once

#include <string>

// "<main client root>\Uninstall.exe" (the folder is not created).
std::string UninstallerPath();
// Starts the uninstaller (shown normally, working folder the main client's root) and
// returns at once.
void Uninstall();
