/*
 * Caches the configuration's control-flag bits, queries the store, and runs the watcher loop.
 * GetCtrlFlagBits decodes ctrl_flags once under g_bits_mu and returns the cached copy afterwards;
 * the test reset clears that copy. IsWebviewReady and IsEnvironmentCheckWorking share
 * QueryStoreState, which skips the IPC query when no store process is found. EnvCheckWatcher calls
 * these checks through its options: it first waits for the web view, then counts check failures.
 */
#include "src/tool/check_environment/check_environment.h"

#include <mutex>
#include <optional>

#include "src/base/process/process.h"
#include "src/base/text/retry.h"
#include "src/global_config/global_config.h"
#include "src/impl/install_interface.h"
#include "src/impl/job_log.h"
#include "src/ipc/client_type.h"
#include "src/ipc/ipc.h"
#include "src/ipc/ipc_packet.h"
#include "src/logger/file_logger.h"

namespace {

std::mutex g_bits_mu;
std::optional<ReportFlags> g_bits;  // guarded by g_bits_mu; taken at the first call

}  // namespace

ReportFlags GetCtrlFlagBits() {
  std::lock_guard lk(g_bits_mu);
  if (!g_bits) {
    const uint32_t flags = GConfig::Instance().ctrl_flags;
    ReportFlags f;
    f.is_show_progress = (flags & kCtrlShowProgress) != 0;
    f.is_relate_engine = (flags & kCtrlRelateEngine) != 0;
    f.is_request_envtest = (flags & kCtrlRequestEnvTest) != 0;
    g_bits = f;
  }
  return *g_bits;
}

void ResetCtrlFlagBitsForTesting() {
  std::lock_guard lk(g_bits_mu);
  g_bits.reset();
}

void ReportFlagsToJson(nlohmann::json& target, const ReportFlags& flags) {
  target = nlohmann::json{{"is_show_progress", flags.is_show_progress},
                          {"is_relate_engine", flags.is_relate_engine},
                          {"is_request_envtest", flags.is_request_envtest}};
}

namespace {

constexpr const char* kStoreExe = "MorvaneStore.exe";
constexpr int64_t kHeartbeatLimitNs = 3'000'000'000;

// Query 1 to the store; the answer, or none (logged) when the store does not run or answer.
std::optional<nlohmann::json> QueryStoreState(const char* function) {
  if (base::FindProcessIdByName(kStoreExe) == 0) {
    MORVANE_LOG_FN(function, "process not exist");
    return std::nullopt;
  }
  // Calling get() on the result blocks the caller until the query yields a value or none.
  auto answer = ipc::IpcQuerier::Query(ipc::AppStore, ipc::kQueryAppStoreState, nullptr, 1000, true).get();
  if (!answer) MORVANE_LOG_FN(function, "query store state failed. not get value");
  return answer;
}

}  // namespace

StoreState ParseStoreState(const nlohmann::json& j) {
  StoreState s;
  s.state = j.at("state").get<bool>();
  if (j.contains("webview_loaded")) s.webview_loaded = j["webview_loaded"].get<bool>();
  return s;
}

bool IsWebviewReady() {
  auto answer = QueryStoreState("IsWebviewReady");
  if (!answer) return false;
  try {
    const StoreState s = ParseStoreState(*answer);
    // Both flags must be true; a missing webview_loaded counts as not loaded.
    if (s.state && s.webview_loaded.value_or(false)) return true;
    MORVANE_LOG("query store state failed. value invalid");
  } catch (const nlohmann::json::exception&) {
    MORVANE_LOG("query store json failed");
  }
  return false;
}

bool IsEnvironmentCheckWorking() {
  auto answer = QueryStoreState("IsEnvironmentCheckWorking");
  if (!answer) return false;
  // The shape is checked by hand rather than through ParseStoreState, so a malformed answer
  // returns false without raising an exception.
  if (answer->is_object() && answer->contains("state") && (*answer)["state"].is_boolean() &&
      (*answer)["state"].get<bool>()) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // Both sides are nanoseconds since the steady clock's epoch. A heartbeat stored 3.5 s ago
    // differs by 3'500'000'000, which is above the limit, so the check fails even though the store
    // reports it works.
    if (now - EnvCheckHeartbeatTime.load(std::memory_order_relaxed) > kHeartbeatLimitNs) {
      MORVANE_LOG("query store state failed. timestamp not match");
      return false;
    }
    return true;
  }
  MORVANE_LOG("query store state failed. value invalid");
  return false;
}

void EnvCheckWatcher(const EnvCheckWatcherOptions& options, IInstallNotify* window, std::stop_token stop) {
  // Tests may pass their own sleep; an empty function falls back to a real steady sleep.
  const auto sleep = options.sleep ? options.sleep : [](std::chrono::milliseconds ms) { base::SteadySleep(ms); };
  constexpr const char* kFn = "operator ()";
  if (!options.store_was_running) {
    // Up to 15 web-view checks, 2000 ms apart. A ready web view or a stop request ends the loop
    // early; the check loop below then runs unless a stop was requested.
    for (int pass = 0; pass < 15; ++pass) {
      if (stop.stop_requested()) break;
      if (options.webview_ready()) {
        MORVANE_LOG_FN(kFn, "app store process exist");
        break;
      }
      MORVANE_LOG_FN(kFn, "check webview failed");
      sleep(std::chrono::milliseconds(2000));
    }
  }
  int failures = 0;
  while (!stop.stop_requested()) {
    if (options.check_working()) {
      MORVANE_LOG_FN(kFn, "check env working success");
      // A success resets the count, so only failures in a row matter: the sixteenth consecutive
      // failure passes the > 15 test and ends the watcher.
      failures = 0;
    } else {
      MORVANE_LOG_FN(kFn, "check env working failed");
      ++failures;
    }
    if (failures > 15) {
      MORVANE_LOG_FN(kFn, "check env working failed to many times. notify time out");
      if (window) window->OnInstallState(InstallStateInfo(kStateEnvWatchTimedOut));
      return;
    }
    sleep(std::chrono::milliseconds(2000));
  }
}
