// Start-up initialisation of the configuration: folders, disks, options, request id,
// version, and the first-install registry values once start-up may go on.
#include <fmt/format.h>

#include "platform/core/paths.h"
#include "src/base/process/strings.h"
#include "src/base/registry/registry.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/global_config/store_switches.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "src/tool/app_info_fetcher/app_info_fetcher.h"

bool GConfig::Init() {
  // The order of these calls matters. The default folders are set before ParseCmd so that
  // --download-directory can replace them. The foreign pseudo protocol is dropped before InitRid,
  // so rid only ever comes from the product's own scheme.
  InitInstallConfig();
  InitDefaultDirectory();
  ParseCmd();
  DropForeignPseudoProtocol();
  InitRid();

  const std::string file_version = GetOwnFileVersion();
  MORVANE_LOG("install version: {} real {}", install_params.version.value_or(""), file_version);
  // The installer file's own version replaces any earlier value, after both are logged.
  install_params.version = file_version;

  const std::string override_version = base::ReadRegString(
      platform::RegHive::kCurrentUser, "SOFTWARE\\Veltrix\\Morvane", "override_install_version",
      "1.0.0.0");
  if (override_version != "1.0.0.0") {
    MORVANE_LOG("override installer version {}", override_version);
    install_params.version = override_version;
  }

  return true;
}

void GConfig::RecordInstallSource() {
  if (IsInstalled()) return;
  const uint64_t channel = install_params.channel_id.value_or(0);
  MORVANE_LOG("set channel id: {}", channel);
  const std::string key = ProductEnv::Instance().GetRegKey(ComponentType::kOther);
  // Only the low 32 bits fit the DWORD: channel 0x100000005 is stored as 5, and no channel gives
  // 0.
  base::WriteRegDword(platform::RegHive::kLocalMachine, key, "ChannelId", channel & 0xFFFFFFFFu);
  base::WriteRegString(platform::RegHive::kLocalMachine, key, "InstallSource", install_source);
}

void GConfig::InitDefaultDirectory() {
  BuildDiskList();
  char letter = 'C';
  // The first disk after sorting gives the drive letter: root "D:\" yields "D:\Program Files\...".
  // With no disks, or an empty root, the letter stays C.
  if (!disk_info_list.empty() && !disk_info_list.front().root.empty())
    letter = disk_info_list.front().root[0];
  MORVANE_LOG("[DiskInfoList]: {}", FormatDiskList(disk_info_list));
  install_directory = fmt::format("{}:\\Program Files\\{}\\{}", letter, "Veltrix", "Morvane");
  data_directory = fmt::format("{}:\\Program Files\\{}\\{}", letter, "Veltrix", "MorvaneData");
  download_directory = data_directory + "\\Component";
}

void GConfig::BuildDiskList() {
  // The app detail is requested only while it is empty, so later calls reuse it and the disk space
  // requirement read from it.
  if (app_detail.empty()) {
    app_detail = RequestAppInfo(install_params.app_id.value_or("")).first;
    disk_space_required = ReadDiskSpaceRequired(app_detail);
  }
  auto disks = EnumerateDisks(disk_space_required);
  SortDiskList(disks, false);
  disk_info_list = std::move(disks);
}

void GConfig::DropForeignPseudoProtocol() {
  const std::string url = install_params.client_pseudo_protocol.value_or("");
  constexpr std::string_view kOwnScheme = "morvane://";
  // The scheme prefix is compared case-insensitively, and substr copes with URLs shorter than the
  // prefix.
  if (url.empty() || platform::ToLowerAscii(url.substr(0, kOwnScheme.size())) == kOwnScheme) return;
  MORVANE_LOG("pseudo protocol not of the product dropped: {}", url);
  // This sets an empty string rather than resetting the optional; readers using value_or("") treat
  // it the same as absent.
  install_params.client_pseudo_protocol = std::string();
}

void GConfig::InitRid() {
  const std::string url = install_params.client_pseudo_protocol.value_or("");
  // With no URL, rid keeps its previous value; a URL without a rid query parameter empties it.
  if (url.empty()) return;
  base::ParsedUrl parsed = base::ParseUrl(url);
  auto it = parsed.query.find("rid");
  rid = it == parsed.query.end() ? std::string() : it->second;
}
