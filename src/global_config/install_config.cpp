// Reading the installer parameters: the trailer stamped behind the installer's own file or
// a continue-install task, merged with the caller's "from-source" JSON.
#include <cctype>

#include "src/base/text/json.h"
#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/process/strings.h"
#include "src/base/shell/shell.h"
#include "src/base/text/md5.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "src/tool/auto_continue_install/auto_continue_install.h"

namespace {

using json = nlohmann::json;

constexpr size_t kTrailerSize = 40;
constexpr uint16_t kTrailerMagic = 0x0EF4;

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Merges `from` into `into` key by key: objects into objects recursively, anything else
// replaces. False at the first value that cannot be merged (keys before it stay merged).
bool MergeJson(json& into, const json& from) {
  if (into.is_null()) into = json::object();
  if (!from.is_object() || !into.is_object()) return false;
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (it.value().is_object()) {
      json& target = into[it.key()];
      if (!MergeJson(target, it.value())) return false;
    } else {
      into[it.key()] = it.value();
    }
  }
  return true;
}

std::string Dump(const json& j) { return base::DumpJson(j); }

// The parameters a task carries must be what a run saved: an install JSON object whose keys
// have their declared types.
bool IsInstallJson(const std::string& text) {
  const json j = base::ParseJsonOrDiscarded(text);
  InstallParams params;
  return j.is_object() && InstallParamsFromJson(j, params, nullptr);
}

}  // namespace

TrailerReadResult ReadInstallTrailer(const std::string& windows_path) {
  TrailerReadResult r;
  // Opened and sized first: a file that cannot be opened (no access) and one without a
  // size (missing, a folder) fail alike.
  std::string probe;
  auto size = platform::FileSize(windows_path);
  if (!size || platform::ReadFileRange(windows_path, 0, 0, probe) != 0) {
    r.failure = "GetFileSizeEx failed.";
    return r;
  }
  std::string block;
  if (*size < kTrailerSize ||
      platform::ReadFileRange(windows_path, *size - kTrailerSize, kTrailerSize, block) != 0 ||
      block.size() != kTrailerSize) {
    r.failure = "ReadFile read magic block failed.";
    return r;
  }
  const auto* trailer = reinterpret_cast<const unsigned char*>(block.data());
  uint16_t magic = static_cast<uint16_t>(trailer[0] | trailer[1] << 8);
  uint32_t n = Le32(trailer + 2);
  if (magic != kTrailerMagic || n == 0) {
    r.failure = "compare magic failed.";
    return r;
  }
  // The area must lie inside the file, before the trailer: checked before anything is
  // allocated or read.
  if (n > *size - kTrailerSize) {
    r.failure = "ReadFile failed.";
    return r;
  }
  std::string area;
  if (platform::ReadFileRange(windows_path, *size - kTrailerSize - n, n, area) != 0) {
    r.failure = "ReadFile failed.";
    return r;
  }
  // A file cut short between the two reads gives fewer bytes; the missing ones count as
  // zero, and the digest then tells.
  area.resize(n, '\0');
  // The digest text runs from offset 6 up to its zero byte, never past the trailer's last
  // byte; without a zero byte it is 33 characters long and matches nothing.
  std::string digest;
  for (size_t i = 6; i < kTrailerSize - 1 && trailer[i] != 0; ++i)
    digest.push_back(static_cast<char>(trailer[i]));
  if (!EqualsNoCase(base::Md5HexOfString(area), digest)) {
    r.failure = "install json md5 mismatch";
    return r;
  }
  size_t nul = area.find('\0');
  r.text = nul == std::string::npos ? area : area.substr(0, nul);
  return r;
}

void GConfig::ReadInstallConfig(const std::string& self_path) {
  std::string path = self_path.empty() ? base::GetModuleFilePath() : self_path;
  TrailerReadResult r = ReadInstallTrailer(path);
  if (!r.text) {
    MORVANE_LOG("{}", r.failure);
    return;
  }
  install_source = *r.text;
  from_source = install_source;
}

bool GConfig::InitInstallConfig(const std::string& self_path) {
  namespace aci = auto_continue_install;
  if (parser.exist("auto-continue-install")) {
    app_from_caller = true;
    auto task = aci::TryGetContinueInstallTaskInfo();
    if (!task || (task->count != 1 && task->count != 2) || !IsInstallJson(task->installer_param)) {
      MORVANE_LOG("auto continue install but not find task info. abort!!");
      const std::string param = task ? task->installer_param : std::string();
      const int32_t count = task ? task->count : 0;
      aci::report(aci::kActionAbort, 0, param, count, 0);
      // This run was started only to continue; with defaults in place of the task's
      // parameters it would install or repair for another channel. What stands at the task's
      // name and the Run value go, so the next logon does not start it again.
      aci::RemoveContinueInstallTask(param, count, 0);
      continue_task_unusable = true;
      return false;
    }
    install_source = task->installer_param;
    from_source = install_source;
    continue_count = static_cast<uint32_t>(task->count);
    aci::RemoveContinueInstallTask(task->installer_param, task->count, 0);
  } else {
    ReadInstallConfig(self_path);
  }
  MORVANE_LOG("install source: {}", install_source);

  json install_json;  // null
  try {
    install_json = base::ParseJson(install_source);
  } catch (const json::exception& e) {
    MORVANE_LOG("parse install json failed: {} raw: {}", e.what(), install_source);
    install_json = nullptr;
  }

  if (parser.exist("from-source")) {
    const std::string cmd = *parser.get<std::string>("from-source");
    MORVANE_LOG("from source cmd: {}", cmd);
    json from = base::ParseJsonOrDiscarded(cmd);
    if (from.is_object() && from.contains("app_id")) app_from_caller = true;
    if (from.is_discarded() || !MergeJson(install_json, from))
      MORVANE_LOG("merge install json failed. raw: {}", cmd);
  }

  {
    InstallParams fresh;
    std::string error;
    if (InstallParamsFromJson(install_json, fresh, &error)) {
      install_params = fresh;
      install_source = Dump(install_json);
      from_source = install_source;
    } else {
      MORVANE_LOG("json to struct error");
    }
  }
  MORVANE_LOG("install source after merge: {}", install_source);

  for (const auto& url : install_params.carousel_image_url.value_or(std::vector<std::string>{}))
    carousel_images.push_back(CarouselImage{0, url, std::string()});

  const std::string protocol = install_params.client_pseudo_protocol.value_or("");
  if (!protocol.empty()) {
    size_t at = install_source.find(protocol);
    if (at != std::string::npos) {
      install_source.erase(at, protocol.size());
      from_source = install_source;
    }
  }

  // A version of the parameters is an outside value that ends in the registry: anything but
  // a version counts as absent.
  if (install_params.morvane_main_version && !install_params.morvane_main_version->empty() &&
      !base::IsVersionText(*install_params.morvane_main_version)) {
    MORVANE_LOG("main version is not a version: {}", *install_params.morvane_main_version);
    install_params.morvane_main_version.reset();
  }
  if ((!install_params.morvane_main_version ||
       *install_params.morvane_main_version == "1.0.0.0") &&
      IsInstalled())
    install_params.morvane_main_version = ProductEnv::Instance().GetMainVersion();

  ctrl_flags = static_cast<uint32_t>(install_params.ctrl_code.value_or(0));
  return true;
}
