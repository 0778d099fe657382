// The first install's component download: every missing archive of the component list
// through the segmented downloader, with retries, the speed watchdog, the WinHTTP fallback
// and the MD5 check. Runs on the job's worker thread; the downloader's callbacks run on its
// own tasks and the controls (StopDownload, PauseDownload, ResumeDownload) on any thread.
#include <curl/curl.h>
#include <fmt/format.h>

#include <functional>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/net/curl_setup.h"
#include "src/global_config/global_config.h"
#include "src/impl/install.h"
#include "src/impl/install_status.h"
#include "src/logger/file_logger.h"
#include "src/logger/log_text.h"
#include "src/morvane_report/http/http_response.h"
#include "src/morvane_report/http/http_timings.h"
#include "src/morvane_report/http/winhttp_client.h"
#include "src/morvane_report/events/events.h"

namespace {

// A status of the download stage with the configuration's SDK flag, source, app id and
// request id.
void PublishDownloadStatus(const std::string& status, float percent, const std::string& completed,
                           const std::string& total) {
  GConfig& c = Config();
  SendInstallStatus(status, c.install_action == 1, c.sdk_product, c.install_params.app_id.value_or(""), c.rid,
                    percent, completed, total);
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Ends the probe below as soon as its caller's cancel check answers true.
int ProbeProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

// One HEAD request to `url` for the failure report of a download whose file information
// could not be fetched: {libcurl result, HTTP status}. Verification stays on: the answer
// only explains a failure, and a server that fails verification is what it should show.
// Bounded like the program's other requests (connect, total and stall bounds of the HTTP
// timings), and ended at once when `cancelled` answers true.
std::pair<int, long> ProbeUrl(const std::string& url, const std::function<bool()>& cancelled) {
  CURL* curl = curl_easy_init();
  if (!curl) return {CURLE_FAILED_INIT, 0};
  platform::CurlNetSetup net;
  CURLcode rc = CURLE_FAILED_INIT;
  long http = 0;
  if (net.Apply(curl, url)) {
    const morvane_report::HttpTimings t = morvane_report::GetHttpTimings();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, DiscardBody);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect_ms));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(t.post_total_ms));
    if (t.transfer_stall_ms > 0) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((t.transfer_stall_ms + 999) / 1000));
    }
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProbeProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
    rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
  }
  curl_easy_cleanup(curl);
  return {static_cast<int>(rc), http};
}

void AddToBonus(std::atomic<double>& bonus, double add) {
  double old = bonus.load();
  while (!bonus.compare_exchange_weak(old, old + add)) {
  }
}

}  // namespace

bool Install::Download() {
  GConfig& c = Config();
  davor::Davor* d = nullptr;
  {
    std::lock_guard lk(davor_mu_);
    if (!davor_) davor_ = std::make_unique<davor::Davor>();
    d = davor_.get();
  }
  if (d->getDownloadState() == davor::STOPPED) {
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    if (threads <= 0) threads = 1;
    if (threads <= 100) d->setThreadNum(threads);
    d->options().timings = download_timings_.davor;
    d->options().verbose_callback = [this](const std::string& text) {
      std::lock_guard lk(davor_text_mu_);
      davor_text_ = text;
    };
  }
  for (const data::Component& comp : components_) {
    component_start_ns_ = SteadyNowNs();
    morvane_report::ReportInstallerStage(morvane_report::InstallerStage::kDownload, true, comp.type, 0);
    MORVANE_LOG("start download {}", comp.name.text());
    {
      std::lock_guard lk(c.failure_mutex);
      c.current_component = comp.name.text();
    }
    const std::string path = ArchivePath(c.download_directory, comp.name);
    if (platform::PathExists(path)) {
      OnDownloadProgress(100.0, comp.size, comp.type);
      done_bytes_ += comp.size;
      continue;
    }
    if (!DoDownload(path, comp)) return false;
    if (!ArchiveMd5Matches(path, comp)) {
      const std::optional<uint64_t> size = platform::FileSize(path);
      std::lock_guard lk(c.failure_mutex);
      c.detail_code_1 = size ? static_cast<int64_t>(*size) : -1;
      c.error_message = comp.url;
      return false;
    }
    done_bytes_ += comp.size;
    morvane_report::ReportInstallerStage(morvane_report::InstallerStage::kDownload, false, comp.type, (SteadyNowNs() - component_start_ns_) / 1000000);
    MORVANE_LOG("download success {}", comp.name.text());
  }
  const std::string total = std::to_string(total_bytes_);
  PublishDownloadStatus("active", 100.0f, total, total);
  std::lock_guard lk(c.failure_mutex);
  c.current_component.clear();
  return true;
}

bool Install::DoDownload(const std::string& path, const data::Component& component) {
  GConfig& c = Config();
  if (WaitWhilePaused() == 2) {
    c.error_code = kInstCancelled;
    return false;
  }
  const davor::Result r = DownloadWithRetry(path, component);
  if (r == davor::CANCELED) {
    c.error_code = kInstCancelled;
    return false;
  }
  if (r != davor::SUCCESSED) {
    c.error_code = kInstDownloadFailed;
    {
      std::lock_guard lk(c.failure_mutex);
      c.detail_code_0 = r;
    }
    MORVANE_LOG("curl download error, code: {} url: {}", static_cast<int>(r), OutsideTextForLog(component.url));
    if (r == davor::FETCH_FILE_INFO_FAILED) {
      const auto [curl_code, http] = ProbeUrl(component.url, [this] { return control() == 2; });
      {
        std::lock_guard lk(c.failure_mutex);
        c.error_message = component.url;
        c.error_message_1 = std::to_string(curl_code);
        c.error_message_2 = std::to_string(http);
      }
      if (control() == 2) {
        c.error_code = kInstCancelled;
        return false;
      }
    }
    if (platform::PathExists(path)) platform::DeleteFileAt(path);
    const morvane_report::HttpResponse res = morvane_report::WinHttpGet(
        component.url, path, [this, &component](double percent) {
          OnDownloadProgress(percent, component.size, component.type);
        });
    if (res.http_code >= 400 || res.error_code != 0) {
      {
        std::lock_guard lk(c.failure_mutex);
        c.detail_code_1 = res.error_code;
        c.detail_code_2 = res.http_code;
      }
      MORVANE_LOG("winhttp download error, httpcode {}, errorcode {}", res.http_code, res.error_code);
      return false;
    }
    c.error_code = 0;
    std::lock_guard lk(c.failure_mutex);
    c.detail_code_0 = 0;
  }
  return WaitForFileLanded({path});
}

davor::Result Install::DownloadWithRetry(const std::string& path, const data::Component& component) {
  auto bonus = std::make_shared<std::atomic<double>>(0.0);
  restart_.store(false);
  davor::Davor* d = davor_.get();
  davor::Result result = davor::UNKNOWN_ERROR;
  for (int attempt = 1; attempt <= download_timings_.attempts; ++attempt) {
    std::shared_future<davor::Result> run;
    {
      // A cancel sets the control word before it takes this lock, so a run is either not
      // started or started in time for the cancel to stop it.
      std::lock_guard lk(davor_mu_);
      if (control() == 2) return davor::CANCELED;
      auto progress = [this, d, bonus, size = component.size, type = component.type](int64_t total,
                                                                                    int64_t downloaded) {
        const davor::DownloadState state = d->getDownloadState();
        if (state == davor::DOWNLOADING) {
          const double p = ProgressPercent(downloaded > 0 ? static_cast<uint64_t>(downloaded) : 0,
                                           total > 0 ? static_cast<uint64_t>(total) : 0);
          double v = bonus->load() + p;
          if (v > 98) v = p;
          OnDownloadProgress(v, size, type);
        } else if (state == davor::PAUSED && pause_notice_.exchange(false)) {
          PublishDownloadStatus("paused", 0.0f, "", "");
        }
      };
      auto speed = [this, bonus](int64_t bytes) {
        if (SpeedBasedRetryStrategy(bytes > 0 ? static_cast<uint64_t>(bytes) : 0, *bonus)) restart_.store(true);
      };
      run = d->start(component.url, path, [](davor::Result) {}, progress, speed);
      current_run_ = run;
    }
    result = run.get();
    MORVANE_LOG("download {} times, result {}\n", attempt, static_cast<int>(result));
    // The run's last text says what ended a failed run ("Progress thread not started: ...");
    // it is taken after every run, so a later run never shows an earlier one's.
    std::string text;
    {
      std::lock_guard lk(davor_text_mu_);
      text.swap(davor_text_);
    }
    if (result != davor::SUCCESSED) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) MORVANE_LOG("downloader: {}", OutsideTextForLog(text));
    }
    if (result == davor::SUCCESSED) return result;
    const bool restart = restart_.exchange(false);
    if (result == davor::CANCELED && (!restart || control() == 2)) return davor::CANCELED;
    d->stop();
    timings_.sleeper(download_timings_.retry_wait);
  }
  return result;
}

bool Install::SpeedBasedRetryStrategy(uint64_t speed, std::atomic<double>& bonus) {
  if (control() == 1) {
    // The user paused: no bytes is what they asked for, not a stall.
    zero_count_ = 0;
    last_speed_ = speed;
    return false;
  }
  if (speed != 0 || last_speed_ != 0) {
    zero_count_ = 0;
  } else {
    ++zero_count_;
    if (zero_count_ % 5 == 0) AddToBonus(bonus, 1.0);
    if (zero_count_ >= 31) {
      ++kick_count_;
      if (kick_count_ >= 4) {
        MORVANE_LOG("restart davor");
        restart_.store(true);
        if (davor_) davor_->stop();
        kick_count_ = 0;
        zero_count_ = 0;
        last_speed_ = speed;
        return true;
      }
      MORVANE_LOG("resume davor {} times", kick_count_);
      {
        std::lock_guard lk(davor_mu_);
        if (davor_ && davor_->getDownloadState() == davor::DOWNLOADING) davor_->pause();
      }
      timings_.sleeper(download_timings_.kick_wait);
      {
        // A pause the user asked for during the wait holds: the kick's own pause becomes
        // theirs (PauseDownload saw the run paused already and left it so).
        std::lock_guard lk(davor_mu_);
        if (davor_ && control() != 1 && davor_->getDownloadState() == davor::PAUSED) davor_->resume();
      }
      zero_count_ = 0;
    }
  }
  last_speed_ = speed;
  return false;
}

void Install::OnDownloadProgress(double percent, uint64_t size, int32_t type) {
  SetState(kStateDownloading);
  const int64_t now = SteadyNowNs();
  if (!progress_started_.exchange(true)) {
    last_progress_ns_.store(now);
    return;
  }
  const int64_t interval = std::chrono::nanoseconds(download_timings_.progress_interval).count();
  if (now - last_progress_ns_.load() < interval) return;
  last_progress_ns_.store(now);
  const uint64_t bytes = static_cast<uint64_t>(percent / 100.0 * static_cast<double>(size)) + done_bytes_.load();
  const double fraction = ProgressPercent(bytes, total_bytes_) / 100.0;
  PublishDownloadStatus("active", static_cast<float>(fraction), std::to_string(bytes), std::to_string(total_bytes_));
  InstallStateInfo info(kStateDownloading);
  info.component_type = type;
  info.percent = fraction * 100.0;
  Notify(info);
}

void Install::StopDownload() {
  std::shared_future<davor::Result> run;
  {
    std::lock_guard lk(davor_mu_);
    if (!davor_ || !current_run_.valid()) return;
    if (davor_->getDownloadState() != davor::STOPPED) davor_->stop();
    run = current_run_;
  }
  run.wait();
}

void Install::PauseDownload() {
  std::lock_guard lk(davor_mu_);
  if (!davor_ || !current_run_.valid()) return;
  const davor::DownloadState state = davor_->getDownloadState();
  // A run the watchdog's kick has paused for a moment stays paused for the user: the kick
  // resumes only a run nobody paused meanwhile. Either way the pause is published.
  if (state == davor::DOWNLOADING) davor_->pause();
  if (state == davor::DOWNLOADING || state == davor::PAUSED) pause_notice_.store(true);
}

void Install::ResumeDownload() {
  std::lock_guard lk(davor_mu_);
  if (!davor_ || !current_run_.valid()) return;
  if (davor_->getDownloadState() == davor::PAUSED) davor_->resume();
}
