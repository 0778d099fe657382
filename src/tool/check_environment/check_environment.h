// The environment-check tool: the control-flag bits of the configuration, taken once per
// process and shared by the store launch and the window, and their JSON form for the store;
// and the watcher that makes sure the store's environment check really runs: it waits for
// the store's web view, then asks the store every 2 s whether the check works and its
// heartbeat (message 50005) is fresh, and tells the window {11} after 16 failures in a row.
//
// Threads: any; the flag cache is filled once, under its mutex, and only read afterwards.
// The watcher runs on a thread of its own, calls the window's notification interface from
// there, and ends at the start of a pass after a stop request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>

class IInstallNotify;

struct ReportFlags {
  bool is_show_progress = false;
  bool is_relate_engine = false;
  bool is_request_envtest = false;
};

// The bits of `ctrl_flags` at the first call in the process (4 show progress, 2 relate
// engine, 1 request environment test); later changes of `ctrl_flags` are not seen.
ReportFlags GetCtrlFlagBits();
// Forgets the kept bits, so the next call takes them afresh. For tests, each of which sets
// the flags of its own run; a run of the program never calls it.
void ResetCtrlFlagBitsForTesting();
// {"is_request_envtest":..,"is_relate_engine":..,"is_show_progress":..} into `target`.
void ReportFlagsToJson(nlohmann::json& target, const ReportFlags& flags);

// The store's answer to query 1: {"state": bool, "webview_loaded": bool (may be missing)}.
struct StoreState {
  bool state = false;
  std::optional<bool> webview_loaded;
};
// Raises the JSON library's exception on a missing or non-boolean "state".
StoreState ParseStoreState(const nlohmann::json& j);

// Asks the running store; false when "MorvaneStore.exe" does not run or does not answer.
bool IsWebviewReady();
bool IsEnvironmentCheckWorking();

// The watcher's schedule; the defaults are the product's, tests shorten the sleep and
// replace the checks.
struct EnvCheckWatcherOptions {
  bool store_was_running = false;
  std::function<void(std::chrono::milliseconds)> sleep;  // 2 s between passes
  std::function<bool()> webview_ready = IsWebviewReady;
  std::function<bool()> check_working = IsEnvironmentCheckWorking;
};
// The thread body: up to 15 passes waiting for the web view (skipped when the store was
// running), then passes of the environment check until the stop or the notice {11}.
// `window` (may be null) must outlive the thread: the window joins it before it goes.
void EnvCheckWatcher(const EnvCheckWatcherOptions& options, IInstallNotify* window, std::stop_token stop);
