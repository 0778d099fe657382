// The diagnosis upload: when the user agrees to send diagnosis information, an archive is
// packed and uploaded to the back end on a worker thread, at most once a minute, under a
// remote key that the user can quote ("morvane/diagnosis/2026/12/13/<device id>/<tick>.7z").
//
//   std::string key = diagnosis::StartDiagnosisUpload();   // UI thread; returns at once
//
// The archive stays in the product's temporary folder as "MorvaneDiagnosis-<tick>.7z"; the
// tick is the request's time in 100 ns units since 1970, shared by key and archive.
// A request within 60 s of the last accepted one starts nothing and returns the key of that
// accepted request, whose archive is on its way. When no worker can be started the result
// is empty and the request does not count for the throttle.
//
// Threads: Start on one thread at a time (the UI thread), under the uploader's lock; each
// accepted request has a worker of its own that shares nothing but its two texts. A failed
// upload is logged ("upload diagnosis fail, ...") and nothing else: there is no retry.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace diagnosis {

constexpr int64_t kThrottlePeriod = 600000000;  // 60 s in 100 ns units

struct DiagnosisUploadTask {
  std::string remote_key;
  std::string archive_path;
};

class DiagnosisUploader {
 public:
  struct Options {
    // System time in 100 ns units since 1970-01-01 UTC.
    std::function<int64_t()> now;
    // Runs the worker's body; the default starts a detached thread (false when it cannot).
    std::function<bool(std::function<void()>)> start_worker;
  };
  DiagnosisUploader();
  explicit DiagnosisUploader(Options options);
  static DiagnosisUploader& Instance();

  std::string Start();
  // Starts afresh with other options (tests of the process-wide uploader's callers).
  void Reset(Options options);

 private:
  Options options_;
  std::mutex mu_;
  int64_t last_start_ = 0;   // guarded by mu_
  std::string last_key_;     // guarded by mu_
};

std::string StartDiagnosisUpload();

// System time now, in 100 ns units since 1970.
int64_t SystemTimeNow();
// "morvane/diagnosis/{local date}/{device id}/{tick}.7z".
std::string DiagnosisRemoteKey(const std::string& tick);
// Today's local date as "%Y/%m/%d".
std::string FormatLocalDate();
// The worker's body: packs, then uploads.
void DiagnosisUploadThread(const DiagnosisUploadTask& task);
// Sends the archive to the back end's upload address (test service in the API debug mode)
// with the key in "remote_path"; true for an HTTP status below 400 and no transport error.
// Nothing is sent for a missing archive.
bool Upload(const std::string& remote_key, const std::string& archive_path);

}  // namespace diagnosis
