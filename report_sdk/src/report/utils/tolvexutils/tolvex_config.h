// The report SDK's configuration record and its process-wide copy.
//
// `TolvexConfig` is handed to `TolvexClient::InitSDK` by const reference; its field order is
// part of the exported interface and must not change. The SDK keeps one copy per process
// (SdkConfig), written by InitSDK on the thread that sets the SDK up, before any event is
// reported, and only read afterwards (transport thread, reporting threads).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

struct TolvexConfig {
  std::string app_key;       // 16 characters; names the counter files, the queue and its mutex
  int32_t transport = 0;     // 1: TCP uploader; anything else: the HTTP uploader, which never sends
  std::string extra_text_1;  // the three extra texts are copied and read by nothing
  std::string extra_text_2;
  std::string extra_text_3;
  bool debug = false;        // debug application key and the SDK's own debug log
  std::string db_path;       // folder of the queue database; empty: the default folder
  int32_t storage_enabled = 0;  // non-zero opens the queue database
  int32_t uninit_wait_ms = 0;   // how long shut-down waits for queued uploads
};

namespace Tolvex {

// Stored with each request; a higher value is loaded from the queue first.
enum class RequestPriority : int32_t {
  kNormal = 0,  // what the installer always passes
  kHigh = 1,
  kUrgent = 2,
};

using GetterMap = std::map<std::string, std::function<std::string()>>;

// The SDK's copy of the configuration (after the debug-key replacement).
const TolvexConfig& SdkConfig();
TolvexConfig& MutableSdkConfig();

}  // namespace Tolvex
