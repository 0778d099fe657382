// The report SDK's interface: one class of static members, exported by the executable under
// their mangled names so that other modules of the product can link against them.
//
// Calling order: InitSDK once (it starts the transport), then set_common_params and
// set_common_param_getters, then Report any number of times from any thread, and finally
// UninitSDK (or TransportMgr::Instance().Uninit()). TolvexDeviceId works at any time.
//
//   TolvexConfig c;  c.app_key = "ABCDEFGH12345678";  c.transport = 1;  c.storage_enabled = 1;
//   c.uninit_wait_ms = 1000;  c.db_path = "C:\\ProgramData\\...\\db";
//   TolvexClient::InitSDK(c);
//   TolvexClient::set_common_params({{"biz_id", "Morvane"}});
//   TolvexClient::set_common_param_getters({{"main_version", [] { return Version(); }}});
//   TolvexClient::Report("installer_stage", {{"state", "0"}}, Tolvex::RequestPriority::kNormal);
//
// Report runs on the caller's thread: it prepares the parameters (the caller's, the common
// ones, the SDK's own keys, then every getter's value), builds and encrypts the request and
// appends it to the transport's incoming list; it never waits for the network or the
// database, and nothing it meets escapes it (a getter that throws only loses its own key).
// The common parameters and the getters are read without a lock: set them before
// reporting starts. Apart from InitSDK nothing here returns an error; failures go to the
// SDK's debug log ("tolvex_report.log" beside the executable, written only in debug mode).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "report_sdk/src/report/utils/tolvexutils/tolvex_config.h"
#include "report_sdk/src/report/utils/tolvexutils/tolvexutils.h"

class TolvexClient {
 public:
  // 32 lower-case hexadecimal digits, the same in every process on this machine.
  static const std::string& TolvexDeviceId();
  // Copies the configuration (debug mode: the debug application key replaces app_key; else
  // the debug log is turned off for good), builds the counter-file paths and starts the
  // transport; returns once the queue database is open. False when the transport's threads
  // cannot be started (TransportMgr::start_failure says which): the SDK then stays as before
  // InitSDK, events wait in memory and nothing is sent, and a later InitSDK tries again.
  // (The result is not part of the exported name: modules that take none still link.)
  static bool InitSDK(const TolvexConfig& config);
  static void UninitSDK();
  // Merges into the common parameters (values checked as UTF-8); adds "A3" = the device
  // identifier when absent.
  static void set_common_params(const Tolvex::ParamMap& params);
  // Queues one event. Events reported after shut-down go to the queue database for the next
  // run. An event too large for one frame is dropped and handed to the dropped-event sink.
  static void Report(const std::string& event_code, const Tolvex::ParamMap& params,
                     Tolvex::RequestPriority priority);
  static const TolvexConfig& config();
  static const Tolvex::ParamMap& common_params();
  // Replaces the getters; each is called for every event, on the reporting thread.
  static void set_common_param_getters(const Tolvex::GetterMap& getters);
  static const Tolvex::GetterMap& common_param_getters();

 protected:
  // The complete parameters of one event, in this order of precedence (later wins): the
  // caller's (checked as UTF-8), the common ones, "event_time", "event_code", "seq" (0, 1,
  // ... per process), "log_version" "1.1.2.3", "log_id" (new GUID), "report_count" "0",
  // "platform" "win", "A3" (device id), "A34" (= event_time), "A99" "Y", "A100" (the
  // executable's next log number), "A50" (= A3), "A67" (executable name), "A88" (seq_time),
  // then every getter in key order.
  static Tolvex::ParamMap PrepareParams(const std::string& event_code, const Tolvex::ParamMap& params,
                                        int64_t event_time);
};

namespace Tolvex {
// The application key that replaces the configured one in debug mode: the setting
// "/report/debug_app_key" of settings.json when it is 16 upper-case letters and digits,
// else this default.
inline constexpr const char* kDefaultDebugAppKey = "TVXDEBUGKEY00001";
std::string DebugAppKey();

// Told of every event Report drops because its request does not fit one frame: the event
// code and the frame payload in bytes. The program logs it in its own log, which every
// build writes (the SDK's debug log is written in debug mode only). Called on the reporting
// thread; set it before reporting starts. Empty: nobody is told.
using DroppedEventSink = std::function<void(const std::string& event_code, uint64_t bytes)>;
void SetDroppedEventSink(DroppedEventSink sink);
}  // namespace Tolvex
