// Install: the first-install job. Main takes the installing mutex, runs the self-update
// check, then the download stage and/or the install stage by the configuration's install
// action (0 both, 1 download only, 2 install only) and completes.
//
// This build carries the install stage (component list from the download stage or from the
// cached row of the OEM table, pre-install registry values, the 7-Zip library, each
// component's unpack, integrity check and setup, post-install registry values, uninstall
// entry and URL class, auto-start switch) and the download stage's frame (component list,
// cache check). The self-update hand-over and the component download are hooks a derived
// job fills in (HandleSelfUpdate, Download); here they hand over nothing and download
// nothing (error code 2).
//
// Threads: Main on the front end's worker thread; Cancel, Pause and Resume on any thread at
// any time (the UI thread, messaging handler threads): each sets the control word under the
// control mutex (Cancel and Resume wake the steps waiting on it) and then tells the
// component download through StopDownload, PauseDownload or ResumeDownload.
#pragma once

#include <optional>

#include "src/config_table/oem_table.h"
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

  bool list_from_cache() const { return list_from_cache_; }
  uint64_t total_bytes() const { return total_bytes_; }

 protected:
  // A code when a newer installer took over (105) or another installer holds the
  // single-instance mutex (101); none to go on with this one.
  virtual std::optional<int32_t> HandleSelfUpdate();
  // The download stage's source of the list: the cached row with an sdk-product, else the
  // back end's component-list request.
  virtual std::optional<data::ClientUpdateInfo> GetClientUpdateInfo();
  // Downloads every component archive; false with the configuration's error code set (102
  // when a cancel stopped it).
  virtual bool Download();
  // The component download's side of the controls, called after the control word has
  // changed, on the caller's thread; they must not block. Nothing downloads here, so they do
  // nothing; the component download stops, pauses and resumes its transfer in them.
  virtual void StopDownload() {}
  virtual void PauseDownload() {}
  virtual void ResumeDownload() {}

  uint64_t total_bytes_ = 0;
  uint64_t done_bytes_ = 0;
  bool list_from_cache_ = false;
  oem::OemTable oem_table_;
};

// The components a first install keeps: type 1 always, 2 and 3 for engine type 1, 4 for
// engine type 2 or client type 4; everything with full_install.
std::vector<data::Component> FilterComponents(const std::vector<data::Component>& all, int32_t engine_type,
                                              int32_t client_type, bool full_install);
