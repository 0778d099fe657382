// ProductEnv: where the product lives. Its registry keys (HKLM and HKCU share them), its
// install, data, application-data and temporary folders, each component's folder and key,
// and the registry values that describe an installation.
//
// One process-wide object (Instance), filled once by Init("Morvane") on the main thread
// during start-up and read from any thread afterwards. Everything but the install root is
// fixed after Init; the install root is replaced by SetInstallPath on the install job's
// thread, so it is kept under a lock. All other operations read the registry or the file
// system afresh on each call. Paths are Windows paths ("\" separators) as UTF-8 text.
// Nothing here throws or logs: missing values give the defaults, writes return false, a
// folder that cannot be created is ignored and its path still returned.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/text/retry.h"

// Installable components. Kinds 8 to 11 exist but have neither key nor folder of their own.
enum class ComponentType : int {
  kOther = 0,
  kMainClient = 1,       // the store
  kEngine = 2,           // the virtualization engine
  kImage = 3,            // the Android system image
  kLorqRuntime = 4,      // chat mini-program runtime
  kVxGamer = 5,          // cloud-game component
  kKvxApplet = 6,        // applet component
  kHybridCloudRuntime = 7,
  kAndroidEngine = 12,
  kKnowledgeBase = 13,
  kAiAssistant = 201,
};

class ProductEnv {
 public:
  static ProductEnv& Instance();

  ProductEnv() = default;
  ProductEnv(const ProductEnv&) = delete;
  ProductEnv& operator=(const ProductEnv&) = delete;

  // Fills the object once; later calls, even with another name, change nothing.
  void Init(std::string_view name);
  // The same, for an executable at `module_path` (a Windows path) instead of the running one.
  void Init(std::string_view name, std::string module_path);

  // Registry keys.
  std::string GetRegKey(ComponentType kind) const;
  std::string GetEnvKey() const;
  std::string GetStoreSettingsKey() const;

  // Folders.
  bool SetInstallPath(std::string_view path);
  std::string GetInstallRoot(bool create = false) const;
  std::string GetDataRoot() const;
  std::string GetDataAppDir() const;
  std::string GetComponentRoot(ComponentType kind, bool create = false) const;
  std::string GetComponentDir(ComponentType kind, bool create = false) const;
  // 0 "..", 1 "." (returned as the root followed by "\"), 2 "apps", 3 "config", 4 "db",
  // 5 "offline-page", 6 "web-engine-cache", 7 "lorq", 8 "resources", 9 "context_menu",
  // 10 "cef", 11 "vm"; empty text for other indexes.
  std::string GetAppDataSubdir(int index, bool create = false) const;
  // temp\Veltrix\Morvane\<name>, created when missing: 0 the folder itself, 1
  // "resources\tips", 2 "install-resources", 3 "mode-maps", 4 "cache", 5 "boot-animation",
  // 6 "caton", 7 "crash"; empty text for other indexes.
  std::string GetTempSubdir(int index) const;
  std::string GetTempCompanyDir() const;

  // Versions and installation state.
  std::string GetMainVersion() const;
  std::string GetComponentRegVersion(ComponentType kind) const;
  // May write the main client's registry version back (see the .cpp).
  std::string GetComponentVersion(ComponentType kind) const;
  // The same value, never written back: for readers that only describe the machine (the
  // reports' parameters), which must not bring back a product key a failure removed.
  std::string PeekComponentVersion(ComponentType kind) const;
  bool SetMainClientRegVersion(std::string_view version) const;
  bool IsMainClientInstalled() const;
  // -1 no image; else 2 for "data.vhd" plus 1 for "system.vhd" (".vdi" images alone give 0).
  int GetEngineImageInfo() const;

  // Single values.
  uint64_t GetChannelId() const;
  bool IsApiDebugMode() const;
  bool SetExperimentId(std::string_view id) const;
  std::string GetMsSdkDownRet() const;

  bool inited() const { return inited_; }
  bool multi() const { return multi_; }
  const std::string& base_key() const { return base_key_; }
  const std::string& product_name() const { return product_name_; }
  const std::string& engine_key() const { return engine_key_; }
  const std::string& app_data_root() const { return app_data_root_; }
  const std::string& engine_root() const { return engine_root_; }
  const std::string& engine_version() const { return engine_version_; }
  const std::string& module_path() const { return module_path_; }

 private:
  bool inited_ = false;
  bool multi_ = false;
  std::string base_key_;
  std::string product_name_;
  std::string engine_key_;
  mutable std::mutex install_root_mu_;
  std::string install_root_;
  std::string app_data_root_;
  std::string engine_root_;
  std::string engine_version_;
  std::string module_path_;
};

// "ClientType", HKCU first, then HKLM when HKCU gives -1 (absent reads as -1).
int64_t ReadClientType(const ProductEnv& env = ProductEnv::Instance());
// HKLM, then (only when that succeeded) HKCU; the result is the HKCU write's.
bool WriteClientType(int64_t value, const ProductEnv& env = ProductEnv::Instance());
// A text value under the Env key: HKLM unless absent, empty or "DEFAULT_VALUE", then HKCU
// (empty or "DEFAULT_VALUE" there give empty text).
std::string ReadEnvValue(std::string_view name, const ProductEnv& env = ProductEnv::Instance());
// Kind 1 "VWiDioa", 2 "VPoDioa", 3 "VMoDioa", 4 "VOPoDioa" (stored enciphered); other
// kinds give empty text.
std::string GetEnvDioaValue(int kind, const ProductEnv& env = ProductEnv::Instance());
// HKCU "AppStoreLaunchTime" under the main client's key when it is a REG_QWORD, else 0.
uint64_t ReadAppStoreLaunchTime(const ProductEnv& env = ProductEnv::Instance());

namespace MultiInst {
// Records the product version under the base key, HKLM then (500 ms later) HKCU, and checks
// that it reads back; up to 3 attempts with 500 ms after each failed one. The sleeper lets
// tests run the schedule without waiting.
bool SetMainVersion(std::string_view version, const ProductEnv& env = ProductEnv::Instance(),
                    const base::RetrySleeper& sleeper = base::SteadySleep);
}  // namespace MultiInst

// Supporting operations, exposed for the tests and for callers that need the same rules.
namespace product_env {

// The shell folder of the CSIDL, or `fallback` when the machine has none.
std::string GetKnownFolderOr(int csidl, std::string_view fallback);
// Lexically normal form ("." and ".." resolved, "/" as "\", doubled separators folded);
// a leading "\\?\" or "\\.\" is then dropped from a longer path.
std::string NormalizePath(std::string_view path);
// The folder without a trailing four-part version component, then without a trailing
// "Application" component (any case).
std::string GetInstanceRoot(std::string_view folder);
// Up to 31 bytes of the file read as text (a CR LF reads as LF), up to the first NUL,
// nothing trimmed; empty text on any failure and for anything but a plain file.
std::string ReadFirstLine(const std::string& path);
// Each name joined to the folder exists; the first missing one gives false.
bool AllFilesExist(std::string_view folder, const std::vector<std::string>& names);
// The path, one "\" (unless it already ends with one), then the name.
std::string Join(std::string_view path, std::string_view name);
// The 32-digit upper-case MD5 of the UTF-16LE bytes of the lower-cased normal form of the
// instance root of `folder`: the suffix that keeps two copies of the product apart.
std::string InstanceDigest(std::string_view module_folder);

}  // namespace product_env
