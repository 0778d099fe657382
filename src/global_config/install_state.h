// Installation state queries: is the product installed, complete, in need of repair; is
// there an app for the store to install; does the run come from the store's SDK; is it
// silent.
//
// The answers about the installation on disk are computed once per process and kept, so
// that a first install started in this run does not change decisions taken at start; the
// answers about the configuration read the process-wide GConfig on every call, without a
// lock. Any thread may call; concurrent first callers wait for the one computing.
#pragma once

#include <string>

class GConfig;

bool IsInstalled();
bool IsFullyInstalled();
bool NeedRepair();
bool IsSilentMode();
bool HasAppToInstall();
bool IsFromStoreSdk();
// The main client's versioned folder joined with "store_ui_dll.dll".
std::string GetStoreUiDllPath();

// The same rules on a given configuration (the free functions use the process-wide one).
bool IsSilentMode(const GConfig& config);
bool HasAppToInstall(const GConfig& config);
bool IsFromStoreSdk(const GConfig& config);

constexpr const char* kSdkSelfInstallPrefix = "com.vovavodi.install.";
constexpr const char* kStoreSdkTag = "VovavOdi";
