// Stand-in for the installer's crash filter, until the probes subsystem replaces it under
// the same name: installing it only records that it is in place. Main thread, once.
#pragma once

// Installs the process's unhandled-exception filter.
void InstallCrashFilter();
