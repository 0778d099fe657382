// One analytics event on its way to the report service: its code and parameters, the
// request bytes made from them, the attempts made so far and the queue row that keeps it.
//
// Lifecycle: made by TolvexClient::Report (or from a stored row) and serialised at once ->
// recorded in the queue (row id set, running) -> pending -> dispatched to an upload thread
// -> Run makes one attempt and posts exactly one result to its transport -> on the
// transport thread a success deletes the row; a failure sets "report_count", serialises
// again and either dispatches again at once (fewer than 3 attempts) or hands the row back
// to the queue's back-off.
//
// Threads and ownership: always held through shared references (the transport's lists, the
// queued upload task, the posted result). Run executes on an upload thread and touches only
// report_count and the uploader; everything else is changed on the transport thread, and a
// request is never on two threads at once: it is dispatched again only from its own result.
// report_count is atomic because a stopping transport reads it while an attempt may still
// be ending.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "report_sdk/src/report/uploader/tcp_uploader.h"
#include "report_sdk/src/report/utils/tolvexutils/tolvexutils.h"

class TransportMgr;

namespace Tolvex {

class TolvexRequest : public std::enable_shared_from_this<TolvexRequest> {
 public:
  int64_t row_id = 0;      // 0 until recorded, and when storage is off or recording failed
  int64_t event_time = 0;  // ms since 1970
  std::atomic<int32_t> report_count{0};
  int32_t priority = 0;
  std::string event_code;
  std::string body;        // the framed request bytes; empty: the request could not be serialised
  uint32_t too_large_bytes = 0;  // the last Serialize failed for this frame payload, too large
  ParamMap params;         // the full parameters, "report_count" included (see ReleaseParams)
  bool params_released = false;  // params were dropped: they are in the committed row
  std::string log_id;            // "log_id" and "event_time" of params, kept for the log lines
  std::string event_time_text;
  std::shared_ptr<TolvexUploader> uploader;
  std::string app_key;               // the key the body is built with
  uint32_t last_failed_time = 0;     // s since 1970 of the last failed attempt
  TransportMgr* owner = nullptr;     // set by TransportMgr::Dispatch: where Run posts its result

  // Rebuilds the body: up to three tries; when all fail, the body is cleared.
  void Serialize();
  // Drops the parameters of a request whose row is committed and that waits for its first
  // attempt: a burst of events then costs memory for its request bytes only. A failed
  // attempt reads them back from the row.
  void ReleaseParams();
  // One upload attempt (upload thread); ends by posting one result to `owner`.
  void Run();
  // Whether a reply counts as a success: empty or undecodable replies do; an answer with
  // result code -1 does not.
  bool ParseResponse(const std::string& reply);
};

using RequestPtr = std::shared_ptr<TolvexRequest>;

// A new request with row id, event time, report count and priority 0, already serialised
// (the body is empty when that failed). The first form uses the SDK's configured key.
RequestPtr MakeTolvexRequest(const std::string& event_code, const ParamMap& params);
RequestPtr MakeTolvexRequest(const std::string& event_code, const ParamMap& params, const std::string& app_key);

namespace utils {
// "<prefix>, event_code=<code>, log_id=<log_id>, event_time=<event_time>, report_count=<n>"
// at level Info in the debug log.
void LogRequest(const char* prefix, const TolvexRequest& request);
}  // namespace utils

}  // namespace Tolvex
