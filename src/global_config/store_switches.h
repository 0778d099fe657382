// The store's auto-start and pre-download switches under the product's store settings key,
// and the installer's own file version. Read anew on every call; any thread may call.
#pragma once

#include <cstdint>
#include <string>

// HKLM "AppStoreAutoStartSwitch" (default 1).
uint32_t GetAppStoreAutoStartSwitch();
// Writes 1 for a wanted state of 1, else 0; sets the one-time mark
// "bugfix.switch.autostart.mark" first when it is not set.
void WriteAppStoreAutoStartSwitch(int state);
// HKCU "PreDownloadSwitch" (default 1).
uint32_t GetPreDownloadSwitch();
// "a.b.c.d" of the running file's version record, "1.0.0.0" without one.
std::string GetOwnFileVersion();
