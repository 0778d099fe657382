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

// The product counts as installed when its main client is (ProductEnv) and no install stage
// is unfinished: a run killed between the start of its install stage and its registration
// leaves the mark below, and the next run installs the product again from the start.
bool IsInstalled();
bool IsFullyInstalled();
bool NeedRepair();
// Forgets the three kept answers, so the next query computes them again. For tests, each of
// which starts from a simulated machine of its own; a run of the program never calls it.
void ResetInstallStateForTesting();
bool IsSilentMode();
bool HasAppToInstall();
bool IsFromStoreSdk();
// The "install in progress" mark: the value "InstallInProgress" (1) under the product's key in
// HKLM and HKCU, written before the install stage sets anything up and removed once the
// product is registered. Set: true when the HKLM value was written (the HKCU one is kept as
// well where it can be). Read: either hive's value. Not cached, unlike the queries above.
bool SetInstallInProgress();
void ClearInstallInProgress();
bool IsInstallInProgress();

// The main client's versioned folder joined with "store_ui_dll.dll".
std::string GetStoreUiDllPath();

// The app id when it can serve as a file or folder name (the carousel folder, the app icon,
// the outer-resource folder of a self-update): a single plain name. The app id comes from
// the stamp, the caller's "from-source" or a continue-install task, so a value that would
// lead out of its folder ("..\x", "a/b", "C:x") is refused here and counts as no app id.
std::string AppIdAsName(const GConfig& config);

// The same rules on a given configuration (the free functions use the process-wide one).
bool IsSilentMode(const GConfig& config);
bool HasAppToInstall(const GConfig& config);
bool IsFromStoreSdk(const GConfig& config);

constexpr const char* kSdkSelfInstallPrefix = "com.vovavodi.install.";
constexpr const char* kStoreSdkTag = "VovavOdi";
