/*
 * Builds and submits report events. InitSDK copies the configuration into the SDK's shared copy,
 * picks the debug app key or turns logging off, and starts TransportMgr. Report stamps each event
 * with the current time, merges caller, common and fixed parameters in PrepareParams, serialises
 * them into a request and enqueues it, or tells the dropped-event sink when the request was too
 * large. Common parameters, getters, the sequence counter and the sink live in one process-wide
 * ClientState that is never destroyed.
 */
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>

#include "platform/core/machine.h"
#include "report_sdk/src/report/device_id/device_id.h"
#include "report_sdk/src/report/transport_mgr/tolvex_request.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "report_sdk/src/report/utils/log/log.h"
#include "report_sdk/src/report/utils/tolvexutils/ini_cache.h"

namespace {

// Of these fields only seq and the sink are synchronised.
struct ClientState {
  Tolvex::ParamMap common_params;
  Tolvex::GetterMap getters;
  std::atomic<int64_t> seq{0};
  std::mutex sink_mu;
  Tolvex::DroppedEventSink dropped;  // guarded by sink_mu
};

ClientState& State() {
  static ClientState* state = new ClientState();  // lives to the end of the process
  return *state;
}

}  // namespace

void Tolvex::SetDroppedEventSink(DroppedEventSink sink) {
  std::lock_guard lk(State().sink_mu);
  State().dropped = std::move(sink);
}

// Accepts the setting only as exactly 16 characters, each A–Z or 0–9; anything else, a lowercase
// letter, a wrong length or a non-string value, gives kDefaultDebugAppKey.
std::string Tolvex::DebugAppKey() {
  const auto v = platform::SettingAt("/report/debug_app_key");
  if (!v.is_string()) return kDefaultDebugAppKey;
  const std::string key = v.get<std::string>();
  const bool valid = key.size() == 16 && std::all_of(key.begin(), key.end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                     });
  return valid ? key : kDefaultDebugAppKey;
}

const std::string& TolvexClient::TolvexDeviceId() { return InitDeviceId(); }

// The copy is skipped when the caller passes the shared config itself. In debug mode the app key
// is replaced before InitCounterPaths uses it.
bool TolvexClient::InitSDK(const TolvexConfig& config) {
  TolvexConfig& own = Tolvex::MutableSdkConfig();
  if (&config != &own) own = config;
  if (own.debug)
    own.app_key = Tolvex::DebugAppKey();
  else
    Tolvex::DisableLogging();
  Tolvex::InitCounterPaths(own.app_key);
  // On failure the transport's start_failure text gives the reason in the log.
  if (!TransportMgr::Instance().Init()) {
    TOLVEX_LOG(Tolvex::kLogError, "TolvexClient::InitSDK")
        .AppendText("sdk init failed: ")
        .AppendString(TransportMgr::Instance().start_failure());
    return false;
  }
  TOLVEX_LOG(Tolvex::kLogInfo, "TolvexClient::InitSDK")
      .AppendText("sdk init debug:")
      .AppendText(own.debug ? "true" : "false")
      .AppendText(", db path:")
      .AppendString(own.db_path);
  return true;
}

void TolvexClient::UninitSDK() { TransportMgr::Instance().Uninit(); }

// Merges into the existing map rather than replacing it, and fills A3 with the device id only when
// neither this call nor an earlier one supplied it.
void TolvexClient::set_common_params(const Tolvex::ParamMap& params) {
  auto& common = State().common_params;
  Tolvex::utils::MergeParams(common, params, true);
  if (common.find("A3") == common.end()) common["A3"] = TolvexDeviceId();
  TOLVEX_LOG(Tolvex::kLogInfo, "TolvexClient::set_common_params")
      .AppendText("Live Debug Device Id: ")
      .AppendString(common["A3"]);
}

const TolvexConfig& TolvexClient::config() { return Tolvex::SdkConfig(); }

const Tolvex::ParamMap& TolvexClient::common_params() { return State().common_params; }

void TolvexClient::set_common_param_getters(const Tolvex::GetterMap& getters) {
  auto& own = State().getters;
  if (&getters != &own) own = getters;
}

const Tolvex::GetterMap& TolvexClient::common_param_getters() { return State().getters; }

// Later writes win: caller params first, then common params, then the fixed fields, then the
// getters, so a getter can override even a fixed key. seq grows by one per call, across threads.
Tolvex::ParamMap TolvexClient::PrepareParams(const std::string& event_code, const Tolvex::ParamMap& params,
                                             int64_t event_time) {
  ClientState& state = State();
  Tolvex::ParamMap out;
  Tolvex::utils::MergeParams(out, params, true);
  for (const auto& [key, value] : state.common_params) out[key] = value;
  const std::string time_text = std::to_string(event_time);
  out["event_time"] = time_text;
  out["event_code"] = event_code;
  out["seq"] = std::to_string(state.seq.fetch_add(1));
  out["log_version"] = "1.1.2.3";
  out["log_id"] = Tolvex::utils::NewLogId();
  out["report_count"] = "0";
  out["platform"] = "win";
  const std::string& device_id = TolvexDeviceId();
  out["A3"] = device_id;
  out["A34"] = time_text;
  out["A99"] = "Y";
  out["A100"] = Tolvex::NextLogId();
  out["A50"] = device_id;
  out["A67"] = Tolvex::utils::GetOwnExeName();
  out["A88"] = Tolvex::ReadSeqTime();
  for (const auto& [key, getter] : state.getters) {
    // A getter that throws (or is empty) loses only its own key, never the event.
    try {
      // The getter's text goes through ToUtf8Checked before it is stored.
      out[key] = Tolvex::utils::ToUtf8Checked(getter());
    } catch (const std::exception& e) {
      TOLVEX_LOG(Tolvex::kLogError, "TolvexClient::PrepareParams")
          .AppendText("getter failed: ")
          .AppendString(key)
          .AppendText(", ")
          .AppendText(e.what());
    } catch (...) {
      TOLVEX_LOG(Tolvex::kLogError, "TolvexClient::PrepareParams").AppendText("getter failed: ").AppendString(key);
    }
  }
  return out;
}

void TolvexClient::Report(const std::string& event_code, const Tolvex::ParamMap& params,
                          Tolvex::RequestPriority priority) {
  try {
    // Milliseconds since 1970, used both in the parameters and as the request's event_time.
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    Tolvex::ParamMap prepared = PrepareParams(event_code, params, now_ms);
    Tolvex::RequestPtr request = Tolvex::MakeTolvexRequest(event_code, prepared);
    // An empty body means serialisation failed; only a request refused as too large reaches the
    // dropped-event sink, with its size in bytes.
    if (request->body.empty()) {
      TOLVEX_LOG(Tolvex::kLogError, "TolvexClient::Report")
          .AppendText("MakeTolvexRequest FAILED. event_code: ")
          .AppendString(event_code);
      if (request->too_large_bytes > 0) {
        // Copied under the lock and called outside it, so a sink that sets a new sink does not
        // block.
        Tolvex::DroppedEventSink sink;
        {
          std::lock_guard lk(State().sink_mu);
          sink = State().dropped;
        }
        if (sink) sink(event_code, request->too_large_bytes);
      }
      return;
    }
    // Priority and time are set on the request after it is built, before it is handed to the
    // transport.
    request->priority = static_cast<int32_t>(priority);
    request->event_time = now_ms;
    TransportMgr::Instance().Enqueue(std::move(request));
  } catch (...) {
    // Nothing may leave the SDK; running out of memory loses this one event.
    TOLVEX_LOG(Tolvex::kLogError, "TolvexClient::Report").AppendText("Report FAILED. event_code: ").AppendString(event_code);
  }
}
