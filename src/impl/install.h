// Install: the first-install job. Main takes the installing mutex, runs the self-update
// check, then the download stage and/or the install stage by the configuration's install
// action (0 both, 1 download only, 2 install only) and completes.
//
// This build carries the install stage (component list from the download stage or from the
// cached row of the OEM table, pre-install registry values, the 7-Zip library, each
// component's unpack, integrity check and setup, post-install registry values, uninstall
// entry and URL class, auto-start switch) and the download stage (component list, cache
// check, each archive through the segmented downloader with up to 15 attempts and a speed
// watchdog, a plain WinHTTP download after a failure other than a cancel, the MD5 check).
// First of all, the self-update hand-over (HandleSelfUpdate): a newer installer that the
// back end's policy asks for takes the job over.
//
// Threads: Main on the front end's worker thread; Cancel, Pause and Resume on any thread at
// any time (the UI thread, messaging handler threads): each sets the control word under the
// control mutex (Cancel and Resume wake the steps waiting on it) and then tells the
// component download through StopDownload, PauseDownload or ResumeDownload.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "src/config_table/oem_table.h"
#include "src/davor/davor.h"
#include "src/impl/install_impl.h"

class Install : public InstallImpl {
 public:
  explicit Install(const std::shared_ptr<IInstallNotify>& front_end);
  ~Install() override;

  int32_t Main() override;
  void Cancel() override;
  void Pause() override;
  void Resume() override;

  int32_t DownloadStage();
  int32_t InstallStage();
  void NotifyRequestStart();
  void NotifyDownloadComplete();
  // Fills the component list once: from the download stage's source (state 2) or from the
  // cached row (state 5 with an sdk-product); filtered by engine and client type.
  bool RequestCompInfo();
  bool CheckComponentCache();
  // The install stage of a run that did not download (install action 2) checks each
  // archive's MD5 before anything is unpacked: false with error code 7.
  bool VerifyArchives();
  // An archive's MD5 against the list's. A mismatch is logged and gives false with error
  // code 7, whether the file exists (detail code 0) and the local MD5 (error message 1).
  bool ArchiveMd5Matches(const std::string& path, const data::Component& comp);

  bool list_from_cache() const { return list_from_cache_; }
  uint64_t total_bytes() const { return total_bytes_; }

  // The component download. Download fetches every missing archive of the list and checks
  // its MD5; DoDownload is one archive's road (control word, retries, WinHTTP fallback, the
  // file landing); DownloadWithRetry runs the downloader up to download_attempts times,
  // download_retry_wait apart.
  bool DoDownload(const std::string& path, const data::Component& component);
  davor::Result DownloadWithRetry(const std::string& path, const data::Component& component);
  // The speed watchdog (the downloader's speed callback): counts reports of 0 bytes in a
  // row; every fifth raises `bonus` by 1; at 31 it kicks the run (pause, short wait, resume)
  // and the fourth kick of the job stops it instead: true asks for a restart. A pause the
  // user asked for is left alone.
  bool SpeedBasedRetryStrategy(uint64_t speed, std::atomic<double>& bonus);
  // Percent of one component -> job state 3, and at most every progress_interval a status
  // "active" with the fraction of all bytes and a notice {3, type, percent}.
  void OnDownloadProgress(double percent, uint64_t size, int32_t type);

  // Waits of the component download; the defaults are the product's, tests shorten them.
  struct DownloadTimings {
    int attempts = 15;
    std::chrono::milliseconds retry_wait{2000};  // shortened by the setting "/install/download_retry_ms"
    std::chrono::milliseconds kick_wait{1000};
    std::chrono::milliseconds progress_interval{500};
    davor::Timings davor;  // the downloader's own periods; the index save shortened by "/install/download_index_save_ms"
  };
  void set_download_timings(const DownloadTimings& t) { download_timings_ = t; }

 protected:
  // A code when a newer installer took over (105), another installer holds the
  // single-instance mutex (101) or a stop came while the newer installer was awaited (102,
  // the job ended as cancelled); none to go on with this one.
  virtual std::optional<int32_t> HandleSelfUpdate();
  // The download stage's source of the list: the cached row with an sdk-product, else the
  // back end's component-list request.
  virtual std::optional<data::ClientUpdateInfo> GetClientUpdateInfo();
  // Downloads every component archive; false with the configuration's error code set (102
  // when a cancel stopped it).
  virtual bool Download();
  // The component download's side of the controls, called after the control word has
  // changed, on the caller's thread: they stop (and wait for), pause or resume the run.
  virtual void StopDownload();
  virtual void PauseDownload();
  virtual void ResumeDownload();

  uint64_t total_bytes_ = 0;
  std::atomic<uint64_t> done_bytes_{0};
  bool list_from_cache_ = false;
  oem::OemTable oem_table_;

 private:
  // The downloader, made by the first download and kept for the job's life, so the controls
  // reach the run; davor_mu_ guards the holder and the current run's future (not the run).
  std::mutex davor_mu_;
  std::unique_ptr<davor::Davor> davor_;             // guarded by davor_mu_ (the pointer)
  std::shared_future<davor::Result> current_run_;   // guarded by davor_mu_
  // The downloader's last text of the current run (its tasks write it): what ended a failed
  // run, for the log.
  std::mutex davor_text_mu_;
  std::string davor_text_;  // guarded by davor_text_mu_
  std::atomic<bool> pause_notice_{false};
  std::atomic<bool> restart_{false};
  DownloadTimings download_timings_;
  // The watchdog's counters and the progress throttle live for the whole job (one job per
  // process); only the downloader's callbacks touch them, one run at a time.
  int32_t zero_count_ = 0;
  int32_t kick_count_ = 0;
  uint64_t last_speed_ = 0;
  std::atomic<int64_t> last_progress_ns_{0};
  std::atomic<bool> progress_started_{false};
};

// The components a first install keeps: type 1 always, 2 and 3 for engine type 1, 4 for
// engine type 2 or client type 4; everything with full_install.
std::vector<data::Component> FilterComponents(const std::vector<data::Component>& all, int32_t engine_type,
                                              int32_t client_type, bool full_install);
