/*
 * Runs the first-install job. Main holds the installing mutex for its whole run and lets
 * HandleSelfUpdate end the job early. It then runs DownloadStage and/or InstallStage according to
 * the install action and finishes with NotifyComplete. Both stages get the component list through
 * RequestCompInfo, which fills it once per job and filters it with FilterComponents; every failure
 * leaves through BadExit. Cancel, Pause and Resume set the control word under control_mu_ and then
 * reach the downloader, and the destructor stops the downloader before the global libcurl cleanup.
 */
#include "src/impl/install.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "src/base/process/named_mutex.h"
#include "src/base/text/json.h"
#include "src/base/text/md5.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/impl/install_status.h"
#include "src/ipc/ipc.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/events/events.h"
#include "src/oem/oem.h"
#include "src/tool/client_update_fetcher/client_update_fetcher.h"

std::vector<data::Component> FilterComponents(const std::vector<data::Component>& all, int32_t engine_type,
                                              int32_t client_type, bool full_install) {
  // With full_install the whole list comes back unfiltered, including any type outside 1 to 4.
  if (full_install) return all;
  std::vector<data::Component> kept;
  for (const auto& c : all) {
    // For example, engine type 1 with client type -1 keeps types 1, 2 and 3 and drops 4, while
    // engine type 2 keeps 1 and 4. Types other than 1 to 4 are always dropped here.
    const bool keep = c.type == 1 || ((c.type == 2 || c.type == 3) && engine_type == 1) ||
                      (c.type == 4 && (engine_type == 2 || client_type == 4));
    if (keep) kept.push_back(c);
  }
  return kept;
}

Install::Install(const std::shared_ptr<IInstallNotify>& front_end) : InstallImpl(front_end) {
  // Whole-program test runs shorten the wait between download attempts and the period of the
  // downloader's resume-index saves by settings; they can only shorten them.
  const auto shorten = [](const char* key, int64_t least, int64_t& value) {
    // A missing or non-integer setting leaves the value alone, and so does one below `least` or
    // not below the current value. Against the 2000 ms default, a retry setting of 500 applies but
    // 5000 does not; an index-save setting of 0 is refused.
    const auto setting = base::JsonInteger<int64_t>(platform::SettingAt(key));
    if (setting && *setting >= least && *setting < value) value = *setting;
  };
  // retry_wait is a duration, so its count goes through a plain integer and is written back.
  int64_t retry_ms = download_timings_.retry_wait.count();
  shorten("/install/download_retry_ms", 0, retry_ms);
  download_timings_.retry_wait = std::chrono::milliseconds(retry_ms);
  shorten("/install/download_index_save_ms", 1, download_timings_.davor.index_save_interval_ms);
}

// Pairs with the global initialisation the entry point performs when it creates the job.
// The downloader goes first: its callbacks use the job's members.
Install::~Install() {
  {
    // Stopped under davor_mu_, the lock the controls and DownloadWithRetry take, so no control
    // call meets the run halfway through its stop.
    std::lock_guard lk(davor_mu_);
    if (davor_) davor_->stop();
  }
  davor_.reset();
  // Comes last, once the downloader and its transfers are gone.
  curl_global_cleanup();
}

std::optional<data::ClientUpdateInfo> Install::GetClientUpdateInfo() {
  GConfig& c = Config();
  std::optional<data::ClientUpdateInfo> info;
  // With an sdk-product, the cached row for the channel is tried first (channel 0 when none is
  // given).
  if (!c.sdk_product.empty()) info = oem_table_.GetClientUpdateInfo(c.install_params.channel_id.value_or(0));
  // Taken on a cache miss or when there is no sdk-product.
  if (!info) info = RequestClientUpdateInfo(timings_.sleeper);
  // Every list found with an sdk-product is stored, so the install stage (state 5 in
  // RequestCompInfo) can read it from the cache.
  if (!c.sdk_product.empty() && info) oem_table_.SetClientUpdateInfo(c.install_params.channel_id.value_or(0), *info);
  return info;
}

int32_t Install::Main() {
  // The local Release object frees the mutex on every return below, including the early ones.
  base::CreateNamedMutex(morvane_report::InstallingMutexName(), true);
  struct Release {
    ~Release() { base::ReleaseNamedMutex(morvane_report::InstallingMutexName(), true); }
  } release;
  // A hand-over returns before NotifyStart, so that job publishes no start status.
  if (auto code = HandleSelfUpdate()) return *code;
  NotifyStart();
  const int32_t action = Config().install_action;
  // Action 0 runs both stages, 1 only the download and 2 only the install. Any other value runs
  // neither stage and goes straight to NotifyComplete with 0.
  if (action == 0 || action == 1) {
    if (int32_t rc = DownloadStage()) return rc;
  }
  if (Config().install_action == 0 || Config().install_action == 2) {
    if (int32_t rc = InstallStage()) return rc;
  }
  NotifyComplete();
  return 0;
}

void Install::NotifyRequestStart() {
  SetState(kStateRequesting);
  PublishStatus("INIT");
  // NotifyDownloadComplete turns the time since this point from ns into ms, e.g. 2,500,000,000 ns
  // gives 2500.
  request_start_ns_ = SteadyNowNs();
  morvane_report::ReportWithCommonParams("installer_request_start");
}

void Install::NotifyDownloadComplete() {
  SetState(kStateDownloadComplete);
  PublishStatus("complete");
  morvane_report::ReportDownloadComplete((SteadyNowNs() - request_start_ns_) / 1000000);
}

bool Install::RequestCompInfo() {
  // A filled list is reused, so the install stage of an action-0 run works from the download
  // stage's list and never reads the cache.
  if (!components_.empty()) return true;
  GConfig& c = Config();
  std::optional<data::ClientUpdateInfo> info;
  // The job state picks the source: requesting asks GetClientUpdateInfo, install start reads only
  // the cached row and only with an sdk-product, and any other state fails.
  if (state() == kStateRequesting) {
    info = GetClientUpdateInfo();
  } else if (state() == kStateInstallStart && !c.sdk_product.empty()) {
    info = oem_table_.GetClientUpdateInfo(c.install_params.channel_id.value_or(0));
    // Makes InstallStage remove this cached row once the product is registered.
    if (info) list_from_cache_ = true;
  }
  if (!info) return false;
  c.install_params.morvane_main_version = info->version;
  {
    std::lock_guard lk(c.exp_id_mutex);
    c.exp_id = info->exp_id.value_or("Empty");
  }
  // A missing client type becomes -1, which never matches the client-type-4 rule.
  components_ = FilterComponents(info->components, c.engine_type, c.install_params.client_type.value_or(-1),
                                 c.full_install);
  // The sum of the kept sizes is the denominator of the download progress.
  total_bytes_ = 0;
  for (const auto& comp : components_) total_bytes_ += comp.size;
  return true;
}

bool Install::CheckComponentCache() {
  bool all = true;
  // Every component is checked even after a miss, so each stale archive is deleted in this one
  // pass.
  for (const auto& comp : components_) {
    const std::string path = ArchivePath(Config().download_directory, comp.name);
    if (!platform::PathExists(path)) {
      all = false;
      continue;
    }
    const std::string md5 = base::Md5HexOfFile(path);
    // The MD5 comparison ignores case. A mismatching archive is deleted because Download skips any
    // archive that already exists.
    if (!platform::EqualsNoCase(md5, comp.md5)) {
      platform::DeleteFileAt(path);
      all = false;
      continue;
    }
    MORVANE_LOG("{} already download md5 {}", platform::FileName(path), md5);
  }
  // True only when every archive is present and matches. An empty list gives true, so no download
  // runs.
  return all;
}

int32_t Install::DownloadStage() {
  NotifyRequestStart();
  if (!RequestCompInfo()) return BadExit("request compinfo fail", kInstCompListFailed);
  morvane_report::ReportWithCommonParams("installer_download_start");
  MORVANE_LOG("request compinfo success");
  GConfig& c = Config();
  // For a full run with an sdk-product, the installer-downloader peer is sent query 50001 for this
  // channel with a 5000 ms bound. The stage blocks on the reply before it touches any archive.
  if (c.install_action == 0 && !c.sdk_product.empty()) {
    QueryStopDownload query{c.install_params.channel_id};
    ipc::IpcQuerier::Query(ipc::InstallerDownloader, 50001, query, 5000, true).wait();
  }
  // Download runs only when the cache check fails. An error code Download already set survives,
  // because BadExit fills the code only when it is unset.
  if (!CheckComponentCache() && !Download()) return BadExit("download fail", kInstDownloadFailed);
  MORVANE_LOG("download success");
  NotifyDownloadComplete();
  return 0;
}

bool Install::ArchiveMd5Matches(const std::string& path, const data::Component& comp) {
  const std::string md5 = base::Md5HexOfFile(path);
  if (platform::EqualsNoCase(md5, comp.md5)) return true;
  MORVANE_LOG("compare md5 fail, local md5 {}, expect md5 {}", md5, comp.md5);
  GConfig& c = Config();
  c.error_code = kInstMd5Mismatch;
  // Detail code 0 tells a missing file (0) apart from a file with the wrong content (1).
  const int64_t exists = platform::PathExists(path) ? 1 : 0;
  std::lock_guard lk(c.failure_mutex);
  c.detail_code_0 = exists;
  c.error_message_1 = md5;
  return false;
}

// Stops at the first mismatch and adds that component's name and path to the failure fields
// ArchiveMd5Matches set.
bool Install::VerifyArchives() {
  GConfig& c = Config();
  for (const auto& comp : components_) {
    const std::string path = ArchivePath(c.download_directory, comp.name);
    if (ArchiveMd5Matches(path, comp)) continue;
    std::lock_guard lk(c.failure_mutex);
    c.current_component = comp.name.text();
    c.error_message = path;
    return false;
  }
  return true;
}

int32_t Install::InstallStage() {
  NotifyInstallStart();
  // In action 2 the state is install start, so the list can come only from the cached row; in
  // action 0 the download stage's list is reused.
  if (!RequestCompInfo()) return BadExit("request compinfo fail", kInstCompListFailed);
  // SetPreRegistry comes before anything is unpacked, and the 7-Zip library is released before the
  // first unpack needs it.
  if (!SetPreRegistry()) return BadExit("set pre registery fail", kInstRegistryFailed);
  MORVANE_LOG("set pre registery success");
  if (!ReleaseUnzipTool()) return BadExit("release 7za fail", kInstUnzipToolFailed);
  // Only an install-only run checks archives here; a full run checked each archive as it was
  // downloaded.
  if (Config().install_action == 2 && !VerifyArchives()) return BadExit("install comps fail", kInstSetupFailed);
  if (!InstallComps()) return BadExit("install comps fail", kInstSetupFailed);
  MORVANE_LOG("install comps success");
  if (!SetPostRegistry()) return BadExit("set post registery fail", kInstRegistryFailed);
  MORVANE_LOG("set post registery success");
  RegisterUninstallEntry();
  ApplyAutoStartSwitch();
  // The client's bit goes in with the rest of what the install leaves, before the mark: a run
  // killed once the mark is gone is followed by a repair, which does not set it.
  ClientTypeCounter::Instance().MarkClientInstalled("ovk");
  // Registered: the product is whole from here on. (The cached list goes after the mark, so
  // a run killed in between still has its list for the next one.)
  ClearInstallInProgress();
  // The cached row is removed by the same channel key it was read with (0 when none).
  if (list_from_cache_) oem_table_.Remove(oem::ClientUpdateInfoKey(Config().install_params.channel_id.value_or(0)));
  NotifyInstallEnd();
  return 0;
}

// Cancel sets 2 and wakes WaitWhilePaused, so a paused step returns at once. It then calls
// StopDownload, which blocks until the current run has ended.
void Install::Cancel() {
  {
    std::lock_guard lk(control_mu_);
    control_ = 2;
  }
  control_cv_.notify_all();
  StopDownload();
}

// Nothing waits for the word to become 1, so no notify is needed; WaitWhilePaused only waits while
// it is 1.
void Install::Pause() {
  {
    std::lock_guard lk(control_mu_);
    control_ = 1;
  }
  PauseDownload();
}

// Setting 0 and notifying releases steps blocked in WaitWhilePaused before the downloader itself
// resumes.
void Install::Resume() {
  {
    std::lock_guard lk(control_mu_);
    control_ = 0;
  }
  control_cv_.notify_all();
  ResumeDownload();
}
