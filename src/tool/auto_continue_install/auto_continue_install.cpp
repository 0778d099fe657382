#include "src/tool/auto_continue_install/auto_continue_install.h"

#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/process/strings.h"
#include "src/base/registry/registry.h"
#include "src/base/shell/shell.h"
#include "src/base/text/json.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/reporter/reporter.h"
#include "src/product_env/product_env.h"

namespace auto_continue_install {

namespace {

using json = nlohmann::json;

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "MorvaneInstaller";

std::string Dump(const json& j) { return base::DumpJson(j); }

// The JSON library's own integer reads convert any number and wrap what does not fit, so
// that a count of 4294967297 would come back as 1, a count start-up accepts. The task's
// numbers are read only when they are integers within the field's range.
int32_t Int32At(const json& j, const char* key) {
  const json& v = j.at(key);
  if (auto n = base::JsonInteger<int32_t>(v)) return *n;
  throw std::out_of_range(std::string("\"") + key + "\" is not a 32-bit integer: " + Dump(v));
}

uint32_t Uint32At(const json& j, const char* key) {
  const json& v = j.at(key);
  if (auto n = base::JsonInteger<uint32_t>(v)) return *n;
  throw std::out_of_range(std::string("\"") + key + "\" is not an unsigned 32-bit integer: " +
                          Dump(v));
}

std::string TaskFolder(const std::string& data_root) {
  return platform::JoinPath(data_root, "continue_install_task");
}

}  // namespace

std::string ContinueInstallTaskPath() {
  return platform::JoinPath(TaskFolder(ProductEnv::Instance().GetDataRoot()), "task.json");
}

void report(int action, int result, const std::string& installer_param, int32_t count,
            int32_t extra_code) {
  std::string pkgname;
  try {
    json j = base::ParseJson(installer_param);
    pkgname = j.at("app_id").get<std::string>();
  } catch (const std::exception& e) {
    MORVANE_LOG("auto continue install. report. parse json failed e:{}", e.what());
    pkgname.clear();
  }
  morvane_report::ReportParams params;
  params["app_id"] = pkgname;
  params["action"] = std::to_string(action);
  params["result"] = std::to_string(result);
  params["count"] = std::to_string(count);
  params["extra_code"] = std::to_string(extra_code);
  params["from_source"] = installer_param;
  params["pkgname"] = pkgname;
  params["proc_name"] = base::GetOwnExeStem();
  morvane_report::Reporter::Instance().Report("auto_continue_install", params);
}

std::string AutoContinueRunCommand() {
  std::string launcher = platform::JoinPath(ProductEnv::Instance().GetComponentRoot(ComponentType::kMainClient, true),
                                            "MorvaneLauncher.exe");
  return "\"" + launcher + "\" " +
         base::BuildCommandLine({{"auto-continue-install", "1"},
                                 {"from", "9"},
                                 {"launch-proc-name", "MorvaneInstaller.exe"}});
}

bool RegisterAutoContinueRun() {
  return base::WriteRegString(platform::RegHive::kCurrentUser, kRunKey, kRunValue,
                              AutoContinueRunCommand());
}

bool SaveContinueInstallTaskInfo(const ContinueInstallTask& task) {
  if (task.count >= kMaxSaves) {
    MORVANE_LOG("save continue install task limit! {} {}", task.count, kMaxSaves);
    // A refused save is reported as refused, not as written.
    report(kActionSaved, kSaveRefusedAtLimit, task.installer_param, task.count, 0);
    return false;
  }
  const std::string data_root = ProductEnv::Instance().GetDataRoot();
  if (data_root.empty() || !platform::IsDirectory(data_root)) {
    MORVANE_LOG("data dir not exist");
    report(kActionSaved, kSaveNoDataFolder, task.installer_param, task.count, 0);
    return false;
  }
  const std::string folder = TaskFolder(data_root);
  const std::string path = platform::JoinPath(folder, "task.json");
  if (platform::CreateDirectories(folder) != platform::kErrorSuccess) {
    report(kActionSaved, kSaveError, task.installer_param, task.count, 0);
    return false;
  }
  json j;
  j["count"] = task.count;
  j["display_name"] = task.display_name;
  j["installer_param"] = task.installer_param;
  j["timestamp"] = task.timestamp;
  // Written beside and renamed over the old file: a reader sees the old task or the new one,
  // never a part, and a link planted at the name is replaced, not written through.
  if (platform::WriteFileAtomic(path, Dump(j)) != platform::kErrorSuccess) {
    MORVANE_LOG("file save fail {}", path);
    return false;
  }
  MORVANE_LOG("save task info {}", path);
  report(kActionSaved, kSaveWritten, task.installer_param, task.count, 0);
  return true;
}

void RemoveContinueInstallTask(const std::string& installer_param, int32_t count,
                               int32_t extra_code) {
  base::DeleteRegValue(kRunKey, {kRunValue});
  const std::string data_root = ProductEnv::Instance().GetDataRoot();
  if (data_root.empty() || !platform::IsDirectory(data_root)) {
    MORVANE_LOG("data dir not exist");
    return;
  }
  const std::string path = platform::JoinPath(TaskFolder(data_root), "task.json");
  uint32_t code = platform::DeleteFileAt(path);
  // An empty folder planted at the name goes too; anything in it stays, and the result
  // tells that the task could not be deleted.
  if (code != platform::kErrorSuccess && platform::IsRealDirectory(path) &&
      platform::RemoveDirectoryAt(path) == platform::kErrorSuccess)
    code = platform::kErrorSuccess;
  if (code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound) code = 0;
  MORVANE_LOG("remove continue install task file. path {} code {}", path, code);
  report(kActionRemoved, static_cast<int>(code), installer_param, count, extra_code);
}

std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo() {
  const std::string data_root = ProductEnv::Instance().GetDataRoot();
  if (data_root.empty() || !platform::IsDirectory(data_root)) return std::nullopt;
  const std::string path = platform::JoinPath(TaskFolder(data_root), "task.json");
  // Only a plain file of task size is a task: the check is made on the opened file, so a
  // named pipe or device planted there never holds start-up, and a huge file is refused
  // without being read.
  std::string text;
  const uint32_t read = platform::ReadFileBytesUpTo(path, kMaxTaskFileBytes, text);
  if (read == platform::kErrorFileTooLarge) {
    MORVANE_LOG("try get task info. file larger than {} bytes", kMaxTaskFileBytes);
    return std::nullopt;
  }
  if (read != platform::kErrorSuccess) return std::nullopt;
  ContinueInstallTask task;
  try {
    json j = base::ParseJson(text);
    task.count = Int32At(j, "count");
    task.display_name = j.at("display_name").get<std::string>();
    task.installer_param = j.at("installer_param").get<std::string>();
    task.timestamp = Uint32At(j, "timestamp");
  } catch (const std::exception& e) {
    MORVANE_LOG("try get task info. parse json failed e:{}", e.what());
    return std::nullopt;
  }
  report(kActionRead, 1, task.installer_param, task.count, 0);
  return task;
}

}  // namespace auto_continue_install
