/*
 * Derives every registry key and folder path the installer uses from a product name and the
 * running module's location, held in one ProductEnv singleton. Init must run before any getter,
 * because until then the keys and roots are empty. Init fixes the base key and the app-data root,
 * suffixing both with an MD5 digest of the instance root when dist_nb.dll sits beside the module.
 * It then reads the install root from HKLM or falls back to Program Files, and caches the engine
 * version. Component folders are built as the install root, plus a per-kind folder, plus a version
 * read from HKCU before HKLM. Only the install root is guarded by a mutex; the other fields are
 * written only in Init. The free functions at the end read single values through a ProductEnv's
 * keys.
 */
#include "src/product_env/product_env.h"

#include <cstdio>
#include <thread>

#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "src/base/registry/registry.h"
#include "src/base/shell/shell.h"
#include "src/base/text/md5.h"
#include "src/base/text/text.h"

namespace {

using base::RegRoot;
using product_env::Join;

constexpr RegRoot kHklm = RegRoot::kLocalMachine;
constexpr RegRoot kHkcu = RegRoot::kCurrentUser;

constexpr const char* kCompany = "Veltrix";
// A version equal to this default counts as "no version recorded" throughout.
constexpr const char* kDefaultVersion = "1.0.0.0";
// A stored env value equal to this sentinel is treated as absent.
constexpr const char* kEnvDefault = "DEFAULT_VALUE";

struct ComponentNames {
  ComponentType kind;
  const char* key;     // sub-key below the base key
  const char* folder;  // folder below the install root
};

// GetRegKey handles kOther (the base key itself) and kEngine (its own key) before consulting this
// table, and GetComponentRoot handles kEngine apart, so the engine's empty folder name is never
// joined.
constexpr ComponentNames kComponents[] = {
    {ComponentType::kOther, "", "Data"},
    {ComponentType::kMainClient, "Morvane", "Application"},
    {ComponentType::kEngine, "", ""},
    {ComponentType::kImage, "Image", "Image"},
    {ComponentType::kLorqRuntime, "LorqRuntime", "LorqRuntime"},
    {ComponentType::kVxGamer, "VxGamer", "VXGamer"},
    {ComponentType::kKvxApplet, "KvxApplet", "KvxApplet"},
    {ComponentType::kHybridCloudRuntime, "HybridCloudRuntime", "XPCLaunch"},
    {ComponentType::kAndroidEngine, "QebEngine", "QebEngine"},
    {ComponentType::kKnowledgeBase, "Knowledgebase", "Knowledgebase"},
    {ComponentType::kAiAssistant, "AiPelmo", "AiPelmo"},
};

// Kinds 8 to 11 and unknown numbers have neither a key name nor a folder name.
const ComponentNames* Names(ComponentType kind) {
  for (const auto& c : kComponents)
    if (c.kind == kind) return &c;
  return nullptr;
}

bool IsFourPartVersion(std::string_view text) {
  unsigned a, b, c, d;
  return std::sscanf(std::string(text).c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Returns the text after the last slash or backslash: "" for a path ending in a separator, or the
// whole path when there is no separator.
std::string LastComponent(std::string_view path) {
  const auto pos = path.find_last_of("\\/");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// The path without its last component and the separators before it ("C:\a" -> "C:\").
std::string ParentOf(std::string_view path) {
  const auto pos = path.find_last_of("\\/");
  // With no separator there is no parent, so the result is "", not ".".
  if (pos == std::string_view::npos) return "";
  size_t end = pos;
  while (end > 0 && IsSep(path[end - 1])) --end;
  std::string parent(path.substr(0, end));
  // A bare "C:" would mean the drive's current directory, so it is given its backslash to stay a
  // root.
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';
  return parent;
}

// An empty folder is skipped, and a failure to create the folder is not reported to the caller.
void CreateIfMissing(const std::string& folder) {
  if (!folder.empty() && !platform::PathExists(folder)) platform::CreateDirectories(folder);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Supporting operations

namespace product_env {

// A backslash is added only when path lacks a trailing separator; Join("", "x") gives "x" and
// Join("a/", "x") gives "a/x".
std::string Join(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out(path);
  if (!IsSep(out.back())) out += '\\';
  out += name;
  return out;
}

std::string GetKnownFolderOr(int csidl, std::string_view fallback) {
  // Asked afresh rather than through the shell-folder cache: Init asks once per process,
  // and a folder the machine lacks must give the fallback.
  auto folder = base::QueryShellFolder(csidl);
  if (!folder || folder->empty()) return std::string(fallback);
  return *folder;
}

// Purely lexical; the file system is not touched. Slashes become backslashes, a UNC server part or
// a drive letter is kept as the root, "." is dropped, and ".." cancels the previous name; a ".."
// with nothing to cancel is dropped under a rooted path and kept in a relative one. For example,
// "C:/a/./b/../c" gives "C:\a\c" and "a/../../b" gives "..\b".
std::string NormalizePath(std::string_view in) {
  std::string p(in);
  for (char& c : p)
    if (c == '/') c = '\\';
  if (p.empty()) return p;
  std::string root;
  size_t i = 0;
  // For a UNC path the root runs up to the next backslash; "\\srv\share\x" gives root "\\srv" with
  // "share" as the first name.
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    i = p.find('\\', 2);
    if (i == std::string::npos) i = p.size();
    root = p.substr(0, i);
  } else if (p.size() >= 2 && p[1] == ':') {
    root = p.substr(0, 2);
    i = 2;
  }
  // root_dir records whether a separator follows the root, which decides whether a leading ".." is
  // dropped or kept.
  const bool root_dir = i < p.size() && p[i] == '\\';
  std::vector<std::string> parts;
  std::string last;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '\\') ++i;
    if (i >= p.size()) break;
    size_t end = p.find('\\', i);
    if (end == std::string::npos) end = p.size();
    last = p.substr(i, end - i);
    i = end;
    if (last == ".") continue;
    if (last == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!root_dir) {
        parts.push_back(last);
      }
      continue;
    }
    parts.push_back(last);
  }
  // As the standard library's lexically normal form: a path that ended in a separator, "."
  // or ".." keeps a trailing separator after a file name.
  const bool trailing = p.back() == '\\' || last == "." || last == "..";
  std::string out = root;
  if (root_dir) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  // For example, "C:\a\b\" stays "C:\a\b\", but "a\.." gets no separator because parts ends up
  // empty.
  if (trailing && !parts.empty() && parts.back() != "..") out += '\\';
  // An empty result, such as from "." or "a\..", becomes "."; a bare "C:" has a root and stays
  // "C:".
  if (out.empty()) out.push_back('.');
  // The leading "\\" was first read as a UNC root, so "\\?\C:\x" comes out of the loop unchanged
  // and only this erase turns it into "C:\x".
  if (out.size() > 4 && (out.compare(0, 4, "\\\\?\\") == 0 || out.compare(0, 4, "\\\\.\\") == 0))
    out.erase(0, 4);
  return out;
}

std::string GetInstanceRoot(std::string_view folder) {
  std::string root(folder);
  if (IsFourPartVersion(LastComponent(root))) root = ParentOf(root);
  if (platform::EqualsNoCase(LastComponent(root), "Application")) root = ParentOf(root);
  return root;
}

std::string ReadFirstLine(const std::string& path) {
  // A FIFO or a device at the path is refused without blocking: only a plain file is read.
  platform::File file;
  platform::File::Options options;
  options.regular_only = true;
  // Any open failure, a non-regular file included, gives "", and so does a read failure below.
  if (file.Open(path, platform::File::Mode::kRead, options) != 0) return "";
  // Text mode turns CR LF into LF and ends at Ctrl-Z, so up to 62 raw bytes give 31.
  char raw[62];
  size_t got = 0;
  if (file.ReadAt(0, raw, sizeof raw, &got) != 0) return "";
  std::string text;
  for (size_t k = 0; k < got && text.size() < 31; ++k) {
    if (raw[k] == '\x1A') break;
    // Only a CR followed by LF within the bytes read is dropped; a lone CR, or a CR as the last
    // byte read, is kept.
    if (raw[k] == '\r' && k + 1 < got && raw[k + 1] == '\n') continue;
    text.push_back(raw[k]);
  }
  // The line is cut at an embedded NUL.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return base::WideToUtf8(base::Utf8ToWide(text));
}

// True for an empty list; the check stops at the first missing name.
bool AllFilesExist(std::string_view folder, const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (!platform::PathExists(Join(folder, name))) return false;
  return true;
}

std::string InstanceDigest(std::string_view module_folder) {
  const std::string root = platform::ToLowerAscii(NormalizePath(GetInstanceRoot(module_folder)));
  const std::u16string wide = base::Utf8ToWide(root);
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t c : wide) {
    // Low byte first; for example, 'a' (0x61) becomes the bytes 61 00.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return base::Md5HexOfString(bytes);
}

}  // namespace product_env

// ---------------------------------------------------------------------------------------
// ProductEnv

ProductEnv& ProductEnv::Instance() {
  // A function-local static, built on first use and destroyed at process exit.
  static ProductEnv env;
  return env;
}

void ProductEnv::Init(std::string_view name) {
  if (inited_) return;
  Init(name, base::GetModulePathCached());
}

// The only place the keys, app-data root, engine root and cached engine version are set; once
// inited_ is true, any later call with any arguments returns at once.
void ProductEnv::Init(std::string_view name, std::string module_path) {
  if (inited_) return;
  product_name_ = std::string(name);
  // With name "N" this is "<company>\N", giving a base key of "SOFTWARE\<company>\N".
  const std::string company = Join(kCompany, name);
  engine_key_ = Join("SOFTWARE", "MorvaneBox");
  module_path_ = std::move(module_path);
  const std::string module_folder = ParentOf(module_path_);
  // Multi-instance mode depends only on dist_nb.dll being beside the module; a module path with no
  // folder never enables it.
  multi_ = !module_folder.empty() && platform::PathExists(Join(module_folder, "dist_nb.dll"));
  const std::string app_data =
      product_env::GetKnownFolderOr(base::kCsidlAppData, "C:\\Program Files\\Appdata");
  if (!multi_) {
    base_key_ = Join("SOFTWARE", company);
    app_data_root_ = Join(app_data, company);
  } else {
    // The suffix keeps this copy's registry key and data folder apart from other copies, for
    // example "SOFTWARE\<company>\N_" followed by 32 hex digits.
    const std::string digest = product_env::InstanceDigest(module_folder);
    base_key_ = Join("SOFTWARE", company) + "_" + digest;
    app_data_root_ = Join(app_data, company) + "_" + digest;
  }
  const std::string program_files =
      product_env::GetKnownFolderOr(base::kCsidlProgramFiles, "C:\\Program Files");
  // A recorded HKLM InstallPath wins; an empty or missing one falls back to Program Files plus
  // "<company>\N".
  std::string install_root = base::ReadRegString(kHklm, base_key_, "InstallPath", "");
  if (install_root.empty()) install_root = Join(program_files, company);
  {
    // Written under the same mutex that GetInstallRoot and SetInstallPath take.
    std::lock_guard lk(install_root_mu_);
    install_root_ = std::move(install_root);
  }
  engine_root_ = Join(program_files, "MorvaneBox");
  // Must come after base_key_ and install_root_ are set, because the main client's folder is
  // derived from both. An empty result leaves PeekComponentVersion to read the file again on
  // demand.
  engine_version_ = product_env::ReadFirstLine(
      Join(Join(GetComponentDir(ComponentType::kMainClient, false), "MorvaneBox"), "VERSION"));
  inited_ = true;
}

// Kinds with no table entry, or with an empty key, get the base key with a trailing backslash from
// Join(base_key_, ""); for example, kind 8 gives "SOFTWARE\<company>\N\".
std::string ProductEnv::GetRegKey(ComponentType kind) const {
  if (kind == ComponentType::kOther) return base_key_;
  if (kind == ComponentType::kEngine) return engine_key_;
  const ComponentNames* names = Names(kind);
  return Join(base_key_, names ? names->key : "");
}

std::string ProductEnv::GetEnvKey() const { return Join(base_key_, "Env"); }

std::string ProductEnv::GetStoreSettingsKey() const { return Join(base_key_, "Settings\\MorvaneStore"); }

// The in-memory root changes even when the registry write fails; the return value reports only the
// write.
bool ProductEnv::SetInstallPath(std::string_view path) {
  {
    std::lock_guard lk(install_root_mu_);
    install_root_ = std::string(path);
  }
  return base::WriteRegString(kHklm, base_key_, "InstallPath", path);
}

std::string ProductEnv::GetInstallRoot(bool create) const {
  std::string root;
  {
    std::lock_guard lk(install_root_mu_);
    root = install_root_;
  }
  if (create) CreateIfMissing(root);
  return root;
}

std::string ProductEnv::GetDataRoot() const {
  // Falls back to the fixed default when HKLM has no value, and creates the folder on every call.
  const std::string root = base::ReadRegString(kHklm, base_key_, "MorvaneData", "C:\\MorvaneData");
  CreateIfMissing(root);
  return root;
}

std::string ProductEnv::GetDataAppDir() const {
  const std::string dir = Join(GetDataRoot(), "app");
  CreateIfMissing(dir);
  return dir;
}

// For the engine, the folder of an EvixSVC.exe inside the main client's versioned folder wins over
// engine_root_. Other kinds get the install root plus their folder name, so a kind without an
// entry gets the install root with a trailing backslash.
std::string ProductEnv::GetComponentRoot(ComponentType kind, bool create) const {
  std::string root;
  if (kind == ComponentType::kEngine) {
    // The engine may live inside the main client's folder; otherwise its own default.
    const std::string candidate =
        Join(Join(GetComponentDir(ComponentType::kMainClient, false), "MorvaneBox"), "EvixSVC.exe");
    root = platform::PathExists(candidate) ? ParentOf(candidate) : engine_root_;
  } else {
    const ComponentNames* names = Names(kind);
    root = Join(GetInstallRoot(create), names ? names->folder : "");
  }
  if (create && !root.empty()) base::EnsureDirectory(root);
  return root;
}

std::string ProductEnv::GetComponentDir(ComponentType kind, bool create) const {
  std::string dir;
  switch (kind) {
    case ComponentType::kMainClient:
    case ComponentType::kImage:
      dir = Join(GetComponentRoot(kind, false), GetComponentRegVersion(kind));
      break;
    case ComponentType::kLorqRuntime:
    case ComponentType::kKvxApplet:
    case ComponentType::kKnowledgeBase:
    case ComponentType::kAiAssistant:
      dir = Join(GetComponentRoot(kind, false), GetComponentVersion(kind));
      break;
    case ComponentType::kEngine:
    case ComponentType::kVxGamer:
      dir = GetComponentRoot(kind, false);
      break;
    default:
      return "";
  }
  if (create && !dir.empty()) base::EnsureDirectory(dir);
  return dir;
}

// Index 0 is the folder above the app-data root and index 1 the root itself. Only index 1 is
// normalised, so index 0 comes back unresolved as "<root>\..". Indices outside 0 to 11 give "".
std::string ProductEnv::GetAppDataSubdir(int index, bool create) const {
  static constexpr const char* kNames[] = {"..",  ".",     "apps",      "config",       "db", "offline-page",
                                           "web-engine-cache", "lorq", "resources", "context_menu", "cef",
                                           "vm"};
  if (index < 0 || index >= static_cast<int>(std::size(kNames))) return "";
  std::string dir = Join(app_data_root_, kNames[index]);
  if (index == 1) dir = product_env::NormalizePath(dir);
  if (create) CreateIfMissing(dir);
  return dir;
}

std::string ProductEnv::GetTempCompanyDir() const {
  const std::string dir =
      Join(platform::KnownFolderPath(platform::KnownFolder::kTemp), kCompany);
  CreateIfMissing(dir);
  return dir;
}

// Every entry lies under the temp folder's "<company>\Morvane"; index 0 is that folder itself,
// with a trailing backslash from Join(..., ""). Indices outside 0 to 7 give "".
std::string ProductEnv::GetTempSubdir(int index) const {
  static constexpr const char* kNames[] = {"",      "resources\\tips", "install-resources", "mode-maps",
                                           "cache", "boot-animation",  "caton",             "crash"};
  if (index < 0 || index >= static_cast<int>(std::size(kNames))) return "";
  const std::string dir = Join(
      Join(Join(platform::KnownFolderPath(platform::KnownFolder::kTemp), kCompany), "Morvane"),
      kNames[index]);
  CreateIfMissing(dir);
  return dir;
}

// Only the default, meaning nothing recorded in HKCU, sends the read on to HKLM. Unlike
// GetComponentRegVersion, an empty HKCU value is returned as it is.
std::string ProductEnv::GetMainVersion() const {
  const std::string v = base::ReadRegString(kHkcu, base_key_, "Version", kDefaultVersion);
  if (v == kDefaultVersion) return base::ReadRegString(kHklm, base_key_, "Version", kDefaultVersion);
  return v;
}

// An empty or default HKCU value falls through to HKLM, which answers the default when it has no
// value either.
std::string ProductEnv::GetComponentRegVersion(ComponentType kind) const {
  const std::string key = GetRegKey(kind);
  const std::string v = base::ReadRegString(kHkcu, key, "Version", kDefaultVersion);
  if (!v.empty() && v != kDefaultVersion) return v;
  return base::ReadRegString(kHklm, key, "Version", kDefaultVersion);
}

// For the main client this can write: the derived version goes to both hives through
// SetMainClientRegVersion, so later calls find it in the registry.
std::string ProductEnv::GetComponentVersion(ComponentType kind) const {
  const std::string v = PeekComponentVersion(kind);
  // No version recorded for the main client: the program's own one, which stands in, is.
  if (kind == ComponentType::kMainClient && GetComponentRegVersion(kind) == kDefaultVersion)
    SetMainClientRegVersion(v);
  return v;
}

// Never writes. The engine's version comes from the cached VERSION line, then from the file read
// again, then from the engine key. An unregistered main client's version comes from its folder
// name or the module's file version.
std::string ProductEnv::PeekComponentVersion(ComponentType kind) const {
  if (kind == ComponentType::kEngine) {
    if (!engine_version_.empty()) return engine_version_;
    const std::string v = product_env::ReadFirstLine(
        Join(Join(GetComponentDir(ComponentType::kMainClient, false), "MorvaneBox"), "VERSION"));
    if (!v.empty()) return v;
  }
  std::string v = GetComponentRegVersion(kind);
  if (kind == ComponentType::kMainClient && v == kDefaultVersion) {
    // No version recorded: take it from the running program's folder name (an installer
    // started from the client's versioned folder) or else its file version.
    v = LastComponent(ParentOf(module_path_));
    if (!IsFourPartVersion(v)) {
      v = base::GetFileVersionString(module_path_);
    }
  }
  return v;
}

// Both hives are always written, and the call succeeds when either write does.
bool ProductEnv::SetMainClientRegVersion(std::string_view version) const {
  const std::string key = GetRegKey(ComponentType::kMainClient);
  const bool hklm = base::WriteRegString(kHklm, key, "Version", version);
  const bool hkcu = base::WriteRegString(kHkcu, key, "Version", version);
  return hklm || hkcu;
}

// Needs a version other than the default and both executables in the versioned folder; like
// GetComponentVersion, it may record a derived version first.
bool ProductEnv::IsMainClientInstalled() const {
  if (GetComponentVersion(ComponentType::kMainClient) == kDefaultVersion) return false;
  return product_env::AllFilesExist(GetComponentDir(ComponentType::kMainClient, false),
                                    {"MorvaneStore.exe", "Morvane.exe"});
}

// Returns -1 when none of the four disk files exists. Otherwise it adds 2 for data.vhd and 1 for
// system.vhd, so .vdi files alone give 0, data.vhd alone gives 2, and both .vhd files give 3.
int ProductEnv::GetEngineImageInfo() const {
  const std::string root = GetComponentRoot(ComponentType::kImage, false);
  const bool data_vhd = platform::PathExists(Join(root, "data.vhd"));
  const bool system_vhd = platform::PathExists(Join(root, "system.vhd"));
  const bool data_vdi = platform::PathExists(Join(root, "data.vdi"));
  const bool system_vdi = platform::PathExists(Join(root, "system.vdi"));
  if (!data_vhd && !system_vhd && !data_vdi && !system_vdi) return -1;
  return (data_vhd ? 2 : 0) + (system_vhd ? 1 : 0);
}

uint64_t ProductEnv::GetChannelId() const {
  return base::ReadRegDword(kHklm, base_key_, "ChannelId", 2000);
}

// Exactly 1 in either hive enables debug mode; HKCU is checked first.
bool ProductEnv::IsApiDebugMode() const {
  if (base::ReadRegDword(kHkcu, base_key_, "api_debug_mode", 0) == 1) return true;
  return base::ReadRegDword(kHklm, base_key_, "api_debug_mode", 0) == 1;
}

bool ProductEnv::SetExperimentId(std::string_view id) const {
  return base::WriteRegString(kHklm, base_key_, "ExperimentId", id);
}

std::string ProductEnv::GetMsSdkDownRet() const {
  return base::ReadRegString(kHklm, GetEnvKey(), "MsSdkDownRet", "");
}

// ---------------------------------------------------------------------------------------
// Single values outside the object

int64_t ReadClientType(const ProductEnv& env) {
  // All-ones marks "absent", so a stored 0 is still a real type. When HKLM lacks the value too,
  // the sentinel comes back and converts to -1.
  constexpr uint64_t kAbsent = static_cast<uint64_t>(-1);
  const uint64_t v = base::ReadRegDword(kHkcu, env.base_key(), "ClientType", kAbsent);
  if (v != kAbsent) return static_cast<int64_t>(v);
  return static_cast<int64_t>(base::ReadRegDword(kHklm, env.base_key(), "ClientType", kAbsent));
}

// HKLM is written first; if that write fails, HKCU is not touched, so true means both writes
// succeeded.
bool WriteClientType(int64_t value, const ProductEnv& env) {
  const auto stored = static_cast<uint64_t>(value);
  if (!base::WriteRegDword(kHklm, env.base_key(), "ClientType", stored)) return false;
  return base::WriteRegDword(kHkcu, env.base_key(), "ClientType", stored);
}

// HKLM wins. An empty or sentinel value there falls through to HKCU, and an empty or sentinel
// value there gives "", so callers cannot tell an unset value from an empty one.
std::string ReadEnvValue(std::string_view name, const ProductEnv& env) {
  const std::string key = env.GetEnvKey();
  std::string v = base::ReadRegString(kHklm, key, name, kEnvDefault);
  if (!v.empty() && v != kEnvDefault) return v;
  v = base::ReadRegString(kHkcu, key, name, kEnvDefault);
  if (v.empty() || v == kEnvDefault) return "";
  return v;
}

// Kinds 1 to 4 pick the value name by position; any other kind gives "" without reading the
// registry.
std::string GetEnvDioaValue(int kind, const ProductEnv& env) {
  static constexpr const char* kNames[] = {"VWiDioa", "VPoDioa", "VMoDioa", "VOPoDioa"};
  if (kind < 1 || kind > 4) return "";
  return ReadEnvValue(kNames[kind - 1], env);
}

uint64_t ReadAppStoreLaunchTime(const ProductEnv& env) {
  return base::ReadRegDword(kHkcu, env.GetRegKey(ComponentType::kMainClient), "AppStoreLaunchTime", 0);
}

namespace MultiInst {

// Each try writes HKLM, waits 500 ms through the given sleeper, writes HKCU, then checks
// GetMainVersion, which reads HKCU first. The check can therefore pass when only the HKCU write
// succeeded, and write failures count only through that check.
bool SetMainVersion(std::string_view version, const ProductEnv& env, const base::RetrySleeper& sleeper) {
  return base::RetryUntil(
      [&] {
        base::WriteRegString(kHklm, env.base_key(), "Version", version);
        sleeper(std::chrono::milliseconds(500));
        base::WriteRegString(kHkcu, env.base_key(), "Version", version);
        return env.GetMainVersion() == version;
      },
      3, 500, sleeper);
}

}  // namespace MultiInst
