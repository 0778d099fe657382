// The vocabulary shared by the install jobs, the front ends and the process entry: the job
// state carried by every notice, the result code that a failing step writes into the
// configuration's `error_code` (and that becomes the exit code), and the notice record.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum InstallState : int32_t {
  kStateNone = 0,
  kStateStarted = 1,
  kStateRequesting = 2,        // no notice
  kStateDownloading = 3,
  kStateDownloadComplete = 4,  // no notice
  kStateInstallStart = 5,
  kStateInstalling = 6,
  kStateInstalled = 7,
  kStateComplete = 8,
  kStateEnvCheckPassed = 9,       // notice only
  kStateEnvCheckCancelled = 10,   // notice only
  kStateEnvWatchTimedOut = 11,    // notice only
  kStateEnvNotSupported = 12,     // notice only, may carry a message
  kStateOtherInstaller = 13,      // notice; a job's final state after a failed hand-over
  kStateHandedOver = 14,          // notice; a job's final state after a hand-over
  kStateError = 100,
  kStateCancelled = 101,
};

// True for the final states 8, 100 and 101, and for a first install that ended at its
// self-update: handed over to a newer installer (14) or given up to another installer (13).
inline bool IsFinalState(int32_t state) {
  return state == kStateComplete || state == kStateError || state == kStateCancelled ||
         state == kStateOtherInstaller || state == kStateHandedOver;
}

enum InstErrorCode : int32_t {
  kInstSuccess = 0,
  kInstCompListFailed = 1,
  kInstDownloadFailed = 2,
  kInstSetupFailed = 3,
  kInstRegistryFailed = 4,
  kInstUnzipFailed = 5,
  kInstCompListUnusable = 6,
  kInstMd5Mismatch = 7,
  kInstUnzipToolFailed = 8,
  kInstFileMissing = 9,
  kInstOtherInstaller = 101,
  kInstCancelled = 102,
  kInstExitTimedOut = 103,
  kInstRequestBodyFailed = 104,
  kInstHandedOver = 105,
  // The job could not have a thread or memory it needed; what it did not reach is not
  // installed. (106 is the window's: it could not be created.)
  kInstOutOfResources = 107,
  // Start-up could not tell whether another installer runs: the single-instance mutex's probe
  // failed on this machine (its descriptors ran out, say).
  kInstSingleInstanceCheckFailed = 108,
};

// Percent of `done` in `total`, 0 to 100; 0 while the total is unknown (0), so progress
// never divides by zero.
inline double ProgressPercent(uint64_t done, uint64_t total) {
  if (total == 0) return 0.0;
  if (done >= total) return 100.0;
  return static_cast<double>(done) / static_cast<double>(total) * 100.0;
}

struct InstallStateInfo {
  InstallStateInfo() = default;
  explicit InstallStateInfo(int32_t notice_state) : state(notice_state) {}

  int32_t state = kStateNone;
  std::optional<int32_t> component_type;  // ComponentType; states 6 (and 3)
  std::optional<double> percent;          // 0 to 100; states 6 (and 3)
  std::optional<uint64_t> count;          // state 6: the number of components
  std::optional<std::string> message;     // state 12
};
