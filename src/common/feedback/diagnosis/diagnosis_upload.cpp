/*
 * Starts a background pack-and-upload of diagnosis data and hands the caller a remote key at once.
 * Start, under the uploader's lock, throttles requests by the injected clock. It then builds a
 * task whose remote key and local archive path share one tick, and hands it to the injected worker
 * starter. The worker body packs the archive and then uploads it over HTTP. last_start_ and
 * last_key_ record the last accepted request; Reset clears them together with the options.
 */
#include "src/common/feedback/diagnosis/diagnosis_upload.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "src/common/feedback/diagnosis/diagnosis_archive.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/http/backend_endpoints.h"
#include "src/morvane_report/http/curl_transport.h"
#include "src/product_env/product_env.h"

namespace diagnosis {

namespace {

bool StartDetached(std::function<void()> body) {
  return platform::TryStartDetached("diagnosis.upload", std::move(body)) == 0;
}

}  // namespace

int64_t SystemTimeNow() {
  // Nanoseconds divided by 100 give the 100 ns tick used both for the keys and for the throttle.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

std::string FormatLocalDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // If local time cannot be read, or later cannot be formatted, the date is empty and the key gets
  // an empty date segment.
  if (!localtime_r(&now, &local)) return "";
  char text[32];
  return std::strftime(text, sizeof text, "%Y/%m/%d", &local) ? std::string(text) : std::string();
}

std::string DiagnosisRemoteKey(const std::string& tick) {
  return fmt::format("morvane/diagnosis/{}/{}/{}.7z", FormatLocalDate(), TolvexClient::TolvexDeviceId(), tick);
}

DiagnosisUploader::DiagnosisUploader() : DiagnosisUploader(Options{}) {}

DiagnosisUploader::DiagnosisUploader(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = SystemTimeNow;
  if (!options_.start_worker) options_.start_worker = StartDetached;
}

void DiagnosisUploader::Reset(Options options) {
  std::lock_guard<std::mutex> lock(mu_);
  options_ = std::move(options);
  if (!options_.now) options_.now = SystemTimeNow;
  if (!options_.start_worker) options_.start_worker = StartDetached;
  last_start_ = 0;
  last_key_.clear();
}

DiagnosisUploader& DiagnosisUploader::Instance() {
  static DiagnosisUploader uploader;
  return uploader;
}

std::string DiagnosisUploader::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = options_.now();
  // Integer division: a gap of 599,999,999 ticks gives 0 and returns the previous key, while
  // 600,000,000 gives 1 and starts a new request. While last_start_ is still 0 the gap is the
  // whole time since 1970, so the first request is accepted.
  if (static_cast<int32_t>((now - last_start_) / kThrottlePeriod) <= 0) return last_key_;
  const std::string tick = std::to_string(now);
  DiagnosisUploadTask task{DiagnosisRemoteKey(tick),
                           platform::JoinPath(ProductEnv::Instance().GetTempSubdir(0),
                                              fmt::format("{}-{}.7z", "MorvaneDiagnosis", tick))};
  // The key is copied here because the task is moved into the worker's closure on the next line.
  std::string key = task.remote_key;
  if (!options_.start_worker([task = std::move(task)] { DiagnosisUploadThread(task); })) {
    MORVANE_LOG("diagnosis worker could not be started");
    // last_start_ and last_key_ stay unchanged, so the next call may try again at once instead of
    // waiting out the throttle.
    return "";
  }
  last_start_ = now;
  last_key_ = key;
  return key;
}

std::string StartDiagnosisUpload() { return DiagnosisUploader::Instance().Start(); }

void DiagnosisUploadThread(const DiagnosisUploadTask& task) {
  PackDiagnosis(task.archive_path, {});
  Upload(task.remote_key, task.archive_path);
}

bool Upload(const std::string& remote_key, const std::string& archive_path) {
  // A missing archive, for example one the packer did not write, returns false without a log line.
  if (!platform::PathExists(archive_path)) return false;
  const std::string url = morvane_report::BackendUrl(morvane_report::kDiagnosisUploadPath) + "?remote_path=" + remote_key;
  const morvane_report::HttpResponse response = morvane_report::CurlUploadFile(url, archive_path);
  // The transports' rule for a file sent: a 3xx answer was not followed and took no file.
  if (!morvane_report::TransferFailed(response)) return true;
  MORVANE_LOG("upload diagnosis fail, error code [{}], http code [{}]", response.error_code, response.http_code);
  return false;
}

}  // namespace diagnosis
