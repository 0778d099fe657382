/*
 * Turns an event into request bytes and makes one upload attempt. MakeTolvexRequest fills and
 * serialises the request. Run sends the body through the request's uploader to the report service
 * and posts exactly one success or failure to the owning transport. ParseResponse maps the reply's
 * verdict to that outcome. LogRequest writes one debug line per step.
 */
#include "report_sdk/src/report/transport_mgr/tolvex_request.h"

#include "report_sdk/src/report/protect/protection.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "report_sdk/src/report/uploader/resolver.h"
#include "report_sdk/src/report/utils/log/log.h"
#include "report_sdk/src/report/utils/tolvexutils/tolvex_config.h"

namespace Tolvex {

namespace {

// A missing key gives an empty string, so the log line shows an empty field instead of failing.
std::string ParamOrEmpty(const ParamMap& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

void TolvexRequest::Serialize() {
  // Each try starts from a fresh buffer, so a partial result is never kept; too_large_bytes holds
  // what the last failing try wrote.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string out;
    if (BuildReportRequest(app_key, event_code, params, &out, &too_large_bytes)) {
      body = std::move(out);
      return;
    }
  }
  body.clear();
}

void TolvexRequest::ReleaseParams() {
  // Swapping with an empty map frees the map's memory, which clear() may keep.
  ParamMap().swap(params);
  params_released = true;
}

void TolvexRequest::Run() {
  // Needs the request to be owned by a shared pointer, as MakeTolvexRequest makes it; this
  // reference is what gets posted.
  auto self = shared_from_this();
  // Counted before the outcome, empty body included, so the transport's attempt limit sees every
  // try.
  ++report_count;
  // An empty body means serialisation failed: a failure is posted without contacting the service.
  if (body.empty()) {
    utils::LogRequest("Run_Request: [valid]", *this);
    owner->PostFailure(self);
    return;
  }
  utils::LogRequest("Run_Request", *this);
  std::string reply;
  if (!uploader || !uploader->Upload(ReportServiceHost(), ReportServicePort(), body, reply)) {
    utils::LogRequest("DoRequest_Failed", *this);
    owner->PostFailure(self);
    return;
  }
  if (ParseResponse(reply))
    owner->PostSuccess(self);
  else
    owner->PostFailure(self);
}

bool TolvexRequest::ParseResponse(const std::string& reply) {
  switch (JudgeReply(reply)) {
    case ReplyVerdict::kEmptyAsSuccess:
      utils::LogRequest("Reponse_Empty_As_Success", *this);
      return true;
    case ReplyVerdict::kParseFailedAsSuccess:
      utils::LogRequest("Reponse_Parse_Failed_As_Success", *this);
      return true;
    case ReplyVerdict::kAccepted:
      return true;
    case ReplyVerdict::kRefused:
      return false;
  }
  // Reached only for a verdict outside the four cases; it counts as success.
  return true;
}

RequestPtr MakeTolvexRequest(const std::string& event_code, const ParamMap& params, const std::string& app_key) {
  auto request = std::make_shared<TolvexRequest>();
  request->event_code = event_code;
  request->params = params;
  request->app_key = app_key;
  request->log_id = ParamOrEmpty(params, "log_id");
  request->event_time_text = ParamOrEmpty(params, "event_time");
  request->Serialize();
  return request;
}

RequestPtr MakeTolvexRequest(const std::string& event_code, const ParamMap& params) {
  return MakeTolvexRequest(event_code, params, SdkConfig().app_key);
}

namespace utils {

void LogRequest(const char* prefix, const TolvexRequest& request) {
  if (!LoggingEnabled()) return;
  TOLVEX_LOG(kLogInfo, "utils::LogRequest")
      .AppendText(prefix)
      .AppendText(", event_code=")
      .AppendString(request.event_code)
      .AppendText(", log_id=")
      .AppendString(request.log_id)
      .AppendText(", event_time=")
      .AppendString(request.event_time_text)
      .AppendText(", report_count=")
      .AppendNumber(static_cast<uint32_t>(request.report_count.load()));
}

}  // namespace utils

}  // namespace Tolvex
