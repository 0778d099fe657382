/*
 * Gathers the product's logs into a per-run staging folder beside the archive, packs the regular
 * files at that folder's top level into a 7z file with the 7-Zip library, and removes the folder.
 * PackDiagnosis drives a fixed order: clear the old archive and abandoned staging folders, write
 * the diagnosis log, export event logs, run each collector, copy extra files, pack, clean up.
 * Collectors share one scheme: a source is walked, names passing PassesLogNameFilter are copied
 * under a tag prefix, and the first copy of a target name wins.
 */
#include "src/common/feedback/diagnosis/diagnosis_archive.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <regex>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/process.h"
#include "platform/system/event_log.h"
#include "src/bit7z/bit7z.h"
#include "src/common/feedback/diagnosis/diagnosis_log.h"
#include "src/product_env/product_env.h"

namespace diagnosis {

namespace {

using platform::JoinPath;

// The cloud SDK's log folder in the user's temporary folder.
constexpr char kCloudSdkLogFolder[] = "VxGamerCloudSdk";

// timediff counts milliseconds: 259200000 / 3600000 = 72, so only events from the last 72 hours
// are exported.
constexpr char kEventLogQuery[] = "Event[System[TimeCreated[timediff(@SystemTime) <= 259200000]]]";

struct TempLog {
  const char* file;
  const char* tag;
};
// Each name is looked up in one temporary subfolder and copied under its tag; several names share
// a tag (the three CEF logs), so only the file name after the prefix tells those copies apart.
constexpr TempLog kTempLogs[] = {
    {"uninstall.log", "[temp-uninstall]"},
    {"launcher.log", "[temp-launcher]"},
    {"morvane_install.log", "[temp-install]"},
    {"MorvaneStore_dxdiag.log", "[temp-dxdiag]"},
    {"PC_OVK_SDK.log", "[temp-PC_OVK_SDK]"},
    {"MorvaneVfs.exe.log", "[temp-vfs]"},
    {"context_menu_ext.dll.log", "[temp-win10menu]"},
    {"ZEzuvContextMenu.dll.log", "[temp-win11menu]"},
    {"silent_process.log", "[temp-silent_process]"},
    {"CEF_Morvane.log", "[temp-cef]"},
    {"CEF_MorvaneStore.log", "[temp-cef]"},
    {"CEF_MorvaneAiAssistant.log", "[temp-cef]"},
    {"MorvaneAiAssistant.log", "[temp-aiassistant]"},
    {"MorvaneAiAssistant.bak.log", "[temp-aiassistant]"},
    {"MorvaneAiDocSeeker.log", "[temp-aiassistant]"},
    {"MorvaneAiDocSeeker.bak.log", "[temp-aiassistant]"},
    {"knowledgebase.log", "[temp-knowledgebase]"},
    {"remote_opengl_server.log", "[temp-remote_opengl]"},
    {"AppletSdkAdapter.log", "[temp-AppletSdkAdapter]"},
};

// A name shorter than the prefix gives back the whole name from substr, which cannot equal the
// longer prefix, so no bounds check is needed.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// Case-sensitive: "APP.LOG" does not end with ".log".
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A file is copied under tag + name; a folder is made there with copies of the regular
// files directly inside it. An existing target is left as it is.
void CopyTagged(const std::string& tag, const std::string& path, const std::string& staging) {
  // The tag is glued to the bare name: "[temp-cef]" and "CEF_Morvane.log" give
  // "[temp-cef]CEF_Morvane.log", so two sources with the same tag and name map to one target.
  const std::string target = JoinPath(staging, tag + platform::FileName(path));
  if (platform::IsRealRegularFile(path)) {
    platform::CopyFileTo(path, target, true);
  } else if (platform::IsRealDirectory(path)) {
    // Any nonzero result from CreateDirectoryOne skips the folder's files entirely.
    if (platform::CreateDirectoryOne(target) != 0) return;
    for (const auto& entry : platform::ListDirectory(path)) {
      const std::string inner = JoinPath(path, entry.name);
      // One level only: subfolders inside a copied folder are not descended into here.
      if (platform::IsRealRegularFile(inner)) platform::CopyFileTo(inner, JoinPath(target, entry.name), true);
    }
  }
}

// The filter sees only the last path component, so a folder named "x.log" passes and is copied as
// a folder.
void CollectTaggedLog(const std::string& tag, const std::string& staging, const std::string& path) {
  if (PassesLogNameFilter(platform::FileName(path))) CopyTagged(tag, path, staging);
}

// Depth first in name order, links neither followed nor handed on; false when a folder
// cannot be listed (which ends the walk).
template <typename Visit>
bool Walk(const std::string& folder, const Visit& visit) {
  uint32_t error = 0;
  const auto entries = platform::ListDirectory(folder, &error);
  // A listing error at any depth returns false up the whole chain, so the rest of the tree,
  // siblings included, is not visited.
  if (error != 0) return false;
  for (const auto& entry : entries) {
    const std::string path = JoinPath(folder, entry.name);
    const bool is_dir = platform::IsRealDirectory(path);
    if (!is_dir && !platform::IsRealRegularFile(path)) continue;  // links and devices
    // Folders are handed to the visitor before their own contents are walked.
    visit(path, is_dir);
    if (is_dir && !Walk(path, visit)) return false;
  }
  return true;
}

// The version folders directly in `root`, in name order.
std::vector<std::pair<std::string, std::string>> VersionFolders(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> out;
  uint32_t error = 0;
  for (const auto& entry : platform::ListDirectory(root, &error)) {
    const std::string path = JoinPath(root, entry.name);
    if (platform::IsRealDirectory(path) && IsFourPartVersion(entry.name)) out.emplace_back(entry.name, path);
  }
  return out;
}

void CollectVersionLogs(const std::string& root, const char* tag_format, const std::string& staging) {
  for (const auto& [version, path] : VersionFolders(root)) {
    const std::string logs = JoinPath(path, "logs");
    if (platform::PathExists(logs))
      CollectTaggedLogs(fmt::format(fmt::runtime(tag_format), version), logs, staging);
  }
}

void CollectProductVersionLogs(const std::string& main_root, const std::string& staging) {
  CollectVersionLogs(main_root, "[morvane-{}]", staging);
}

void CollectAssistantVersionLogs(const std::string& staging) {
  CollectVersionLogs(ProductEnv::Instance().GetComponentRoot(ComponentType::kAiAssistant, true), "[aipelmo-{}]",
                     staging);
}

// Per version folder, the render subfolder goes through the usual filter, while files directly in
// the version folder are matched by pattern instead: "qeb" or "morvane_drv" at the start and
// ".log" at the end.
void CollectEngineLogs(const std::string& main_root, const std::string& staging) {
  for (const auto& [version, path] : VersionFolders(main_root)) {
    const std::string tag = fmt::format("[qeb-{}]", version);
    CollectTaggedLogs(tag, JoinPath(path, "render"), staging);
    for (const auto& entry : platform::ListDirectory(path)) {
      const std::string file = JoinPath(path, entry.name);
      if (!platform::IsRealRegularFile(file)) continue;
      if ((StartsWith(entry.name, "qeb") || StartsWith(entry.name, "morvane_drv")) && EndsWith(entry.name, ".log"))
        CopyTagged(tag, file, staging);
    }
  }
  const std::string app = ProductEnv::Instance().GetDataAppDir();
  // Files starting with "logcatd" at the top of the data app folder are copied under one
  // unversioned tag.
  for (const auto& entry : platform::ListDirectory(app)) {
    const std::string file = JoinPath(app, entry.name);
    if (platform::IsRealRegularFile(file) && StartsWith(entry.name, "logcatd")) CopyTagged("[qeb_android]", file, staging);
  }
}

void CollectSetupLogs(const std::string& staging) {
  const std::string component = JoinPath(ProductEnv::Instance().GetDataRoot(), "Component");
  if (!platform::IsRealDirectory(component)) return;
  // Every folder at any depth under Component counts as a component: its own logs subfolder, if
  // any, is collected under "[setup-<folder name>]".
  Walk(component, [&](const std::string& path, bool is_dir) {
    if (is_dir)
      CollectTaggedLogs(fmt::format("[setup-{}]", platform::FileName(path)), JoinPath(path, "logs"), staging);
  });
}

void CollectTempLogs(const std::string& staging) {
  const std::string temp = ProductEnv::Instance().GetTempSubdir(0);
  for (const auto& log : kTempLogs) CollectTaggedLogs(log.tag, JoinPath(temp, log.file), staging);
}

void ExportEventLogs(const std::string& staging) {
  for (const char* channel : {"Application", "System"}) {
    const uint32_t code = platform::EvtExportLog(channel, kEventLogQuery,
                                                 JoinPath(staging, std::string(channel) + ".evtx"),
                                                 platform::kEvtExportLogChannelPath);
    // A failed export is only printed with its code; the run goes on without retrying.
    if (code != 0) std::printf("EvtExportLog failed for initial export with %lu.\n", static_cast<unsigned long>(code));
  }
  std::fflush(stdout);
}

constexpr std::string_view kStagingPrefix = "MorvaneDiagnosis.";

// A staging folder no other run uses, named after its owner: "MorvaneDiagnosis.<process
// id>.<process start time>.<run number>".
std::string NewStagingFolder(const std::string& archive_path) {
  // The counter is shared by every run in the process and atomic, so two concurrent runs with the
  // same process id and start time still get run numbers 0 and 1 and distinct folders.
  static std::atomic<uint32_t> runs{0};
  const uint32_t pid = platform::CurrentProcessId();
  return JoinPath(platform::ParentPath(archive_path),
                  fmt::format("{}{}.{}.{}", kStagingPrefix, pid, platform::ProcessStartTime(pid).value_or(0),
                              runs.fetch_add(1)));
}

// Whether the run that owns a staging folder may still be using it: its process (id and
// start time, or the id alone for a name without the time) still runs. A name of another
// form is not a staging folder.
std::optional<bool> StagingOwnerAlive(std::string_view name) {
  // "MorvaneDiagnosis.4120.9876.2" yields {4120, 9876, 2}; "MorvaneDiagnosis.4120.x" or a name
  // ending in a dot yields none, since a part is empty or not all digits.
  if (name.substr(0, kStagingPrefix.size()) != kStagingPrefix) return std::nullopt;
  std::vector<uint64_t> numbers;
  std::string_view rest = name.substr(kStagingPrefix.size());
  while (true) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // Three numbers are process id, start time and run number; with two, only the id is checked. An
  // id of 0 or one above 32 bits cannot name a process.
  if ((numbers.size() != 2 && numbers.size() != 3) || numbers[0] == 0 || numbers[0] > UINT32_MAX) return std::nullopt;
  const auto started = platform::ProcessStartTime(static_cast<uint32_t>(numbers[0]));
  // No start time for the id means no such process now, so the owner is gone.
  if (!started) return false;
  // A reused id is told apart by start time: id 4120 now started at 5555 against 9876 in the name
  // means the owner ended.
  return numbers.size() == 2 || *started == numbers[1];
}

// Removes the staging folders beside the archive whose runs were killed before they could
// remove them (they hold copies of the product's logs).
void RemoveAbandonedStaging(const std::string& folder) {
  for (const auto& entry : platform::ListDirectory(folder)) {
    if (!entry.is_directory) continue;
    const auto alive = StagingOwnerAlive(entry.name);
    // Only names that parse and whose owner is known to be gone are removed; other folders and
    // live runs' folders stay.
    if (alive && !*alive) platform::RemoveTree(JoinPath(folder, entry.name));
  }
}

bool Pack(const std::string& staging, const std::string& archive_path) {
  uint32_t error = 0;
  const auto entries = platform::ListDirectory(staging, &error);
  if (error != 0) return false;
  std::vector<bit7z::BitInputItem> items;
  for (const auto& entry : entries) {
    const std::string path = JoinPath(staging, entry.name);
    // Each item is stored under its bare file name.
    if (platform::IsRealRegularFile(path)) items.push_back({entry.name, path, std::nullopt});
  }
  bit7z::Bit7zLibrary library(SevenZipLibraryPath());
  // If the library cannot be loaded, no archive is written; the earlier archive was already
  // removed, so nothing remains at the path.
  if (!library.ok()) return false;
  // compress returns a value only on error, so an empty result means the archive was written.
  return !bit7z::BitCompressor(library).compress(items, archive_path).has_value();
}

}  // namespace

bool PassesLogNameFilter(std::string_view name) {
  // "app.log" and "logcatd_1" pass; "trace.txt" and "Debug.LOG" fail.
  return EndsWith(name, ".log") || EndsWith(name, ".xlog") || StartsWith(name, "logcatd") ||
         StartsWith(name, "tombstone") || StartsWith(name, "context_menu");
}

bool IsFourPartVersion(const std::string& name) {
  static const std::regex kVersion(R"(\d+(\.\d+){3})");
  try {
    // Any regex_error thrown while matching makes the name count as no version instead of
    // escaping.
    return std::regex_match(name, kVersion);
  } catch (const std::regex_error&) {
    return false;
  }
}

void CollectTaggedLogs(const std::string& tag, const std::string& source, const std::string& staging) {
  if (platform::IsRealRegularFile(source)) {
    CollectTaggedLog(tag, staging, source);
  } else if (platform::IsRealDirectory(source)) {
    // The walk's result is ignored: an unreadable subfolder just ends this source's walk, and the
    // other collectors still run.
    Walk(source, [&](const std::string& path, bool) { CollectTaggedLog(tag, staging, path); });
  }
}

std::string SevenZipLibraryPath() {
  ProductEnv& env = ProductEnv::Instance();
  // The choice is made again on each call, so a 7za.dll that later appears beside the client wins
  // from then on; the fallback is returned unchecked and Pack fails if it cannot load it.
  const std::string beside_client = JoinPath(env.GetComponentDir(ComponentType::kMainClient, true), "7za.dll");
  if (platform::PathExists(beside_client)) return beside_client;
  return JoinPath(env.GetTempSubdir(2), "7za.dll");
}

bool PackDiagnosis(const std::string& archive_path, const std::vector<std::string>& extra_files) {
  // Removed first, so a failed run leaves no archive at the path rather than a stale one.
  platform::RemoveTree(archive_path);
  // This runs before the run's own folder is made, and that folder's owner is alive, so it is
  // never among those removed.
  RemoveAbandonedStaging(platform::ParentPath(archive_path));
  const std::string staging = NewStagingFolder(archive_path);
  platform::RemoveTree(staging);
  platform::CreateDirectories(staging);

  ProductEnv& env = ProductEnv::Instance();
  // Collection order matters only when tagged names clash, because the first copy of a name is
  // kept.
  WriteDiagnosisLog(staging);
  ExportEventLogs(staging);
  CollectSetupLogs(staging);
  const std::string main_root = env.GetComponentRoot(ComponentType::kMainClient, true);
  CollectProductVersionLogs(main_root, staging);
  CollectAssistantVersionLogs(staging);
  CollectEngineLogs(main_root, staging);
  CollectTaggedLogs("[evix]", JoinPath(env.GetComponentDir(ComponentType::kEngine, false), "logs"), staging);
  CollectTaggedLogs("[image]", JoinPath(env.GetComponentRoot(ComponentType::kImage, false), "logs"), staging);
  CollectTaggedLogs("[qeb]", JoinPath(env.GetDataAppDir(), "logs"), staging);
  CollectTempLogs(staging);
  const std::string user_temp = platform::KnownFolderPath(platform::KnownFolder::kTemp);
  CollectTaggedLogs("[render]", JoinPath(user_temp, "AndroidEmulator"), staging);
  CollectTaggedLogs("[lorq]", JoinPath(JoinPath(env.GetDataRoot(), "lorq_data"), "log"), staging);
  CollectTaggedLogs("[cloud_sdk]", JoinPath(user_temp, kCloudSdkLogFolder), staging);
  CollectTaggedLogs("[context_menu]", env.GetAppDataSubdir(9, true), staging);

  // Extra files go in untagged under their bare names. Files that are not regular, whose size is
  // unknown, or that reach kExtraFileLimit are skipped: 52428800 bytes is left out, one byte less
  // is taken.
  for (const auto& extra : extra_files) {
    if (!platform::IsRealRegularFile(extra)) continue;
    const auto size = platform::FileSize(extra);
    if (!size || *size >= kExtraFileLimit) continue;
    platform::CopyFileTo(extra, JoinPath(staging, platform::FileName(extra)), true);
  }

  const bool packed = Pack(staging, archive_path);
  // The staging folder goes whether packing succeeded or not, so copies of the logs do not linger
  // beside the archive.
  if (platform::PathExists(staging)) platform::RemoveTree(staging);
  return packed;
}

}  // namespace diagnosis
