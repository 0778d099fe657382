// The installer's process entry: static set-up before the entry point, then WinMain's
// start-up, choice of front end and job, and shut-down; the process exits with the
// configuration's result code.
#include <curl/curl.h>
#include <fmt/core.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/thread.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "src/boot/initialize.h"
#include "src/common/crash_filter/crash_filter.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/impl/install.h"
#include "src/impl/reinstall.h"
#include "src/logger/file_logger.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/install_wrapper.h"
#include "uikit/app.h"

namespace {

// The simulated machine comes first: a new user's first run finds no machine root yet and
// sets it up as `morvane-machine init` does. Whether that worked is looked at in main, which
// ends a run on a root that cannot be used.
const bool kMachineReady = platform::EnsureMachineLayout();

// Before the entry point: the configuration (which parses the command line) comes first,
// then libcurl's global state with the proxy variables taken out of the environment so no
// transfer of this process picks them up.
const bool kConfigBuilt = (GConfig::Instance(), true);

const bool kCurlReady = [] {
  curl_global_init(CURL_GLOBAL_ALL);
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
    ::unsetenv(name);
  std::at_quick_exit([] { curl_global_cleanup(); });
  return true;
}();

}  // namespace

int WinMain(void* instance, void* /*prev_instance*/, const char* /*cmd_line*/, int /*show*/) {
  if (!Initialize(instance)) {
    Uninitialize();
    // A run refused because another installer runs exits with 0 (its 101 goes only into the
    // error report); one whose single-instance check failed on this machine exits with the
    // code start-up wrote. The other failed start-ups write none and exit with 0.
    const int32_t code = GConfig::Instance().error_code;
    return code == kInstOtherInstaller ? 0 : code;
  }

  WriteSvid(TolvexClient::TolvexDeviceId());
  if (const int error = platform::TryStartDetached("env_status", EnvStatusThreadMain))
    MORVANE_LOG("env_status thread not started: {}", platform::ThreadStartErrorText(error));

  GConfig& config = GConfig::Instance();
  const bool silent = config.install_params.install_mode.value_or(0) == 2 && !NeedRepair();
  MORVANE_LOG("front end: {}", silent ? "InstallSilent" : "InstallWindow");
  // A window needs a display; without one nobody could answer it, so the run goes on as a
  // silent one rather than waiting for clicks that never come.
  bool window = false;
  if (!silent) {
    window = ui::IsInitialized() ? !ui::IsHeadless() : ui::Init(ui::BackendKind::kGtk);
    if (!window) {
      // Silent everywhere from here on: a self-update hands over to a silent successor at
      // once instead of waiting for a window message that has no window to come to.
      MORVANE_LOG("no display: the installation runs without its window, as a silent one");
      config.install_params.install_mode = 2;
    }
  }
  // Kept to the end of the process: messaging handlers reach it until shut-down.
  std::shared_ptr<InstallWrapper> front_end;
  if (window) front_end = std::make_shared<InstallWindow>();
  else front_end = std::make_shared<InstallSilent>();

  std::unique_ptr<InstallImpl> job;
  if (!IsInstalled()) {
    MORVANE_LOG("not install ovk");
    static std::once_flag curl_once;
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    job = std::make_unique<Install>(front_end);
  } else if (IsFullyInstalled()) {
    MORVANE_LOG("already install fully ovk. no actual install");
  } else if (config.ctrl_flags & kCtrlRelateEngine) {
    MORVANE_LOG("alreay install engine. target is engine. no actual install");
  } else {
    MORVANE_LOG("need repair ovk");
    job = std::make_unique<Reinstall>(front_end);
  }
  front_end->SetJob(std::move(job));
  front_end->Exec();

  Uninitialize();
  return config.error_code;
}

int main(int argc, char** argv) {
  // A crashing installer's helper: only reports that crash.
  if (argc > 1 && std::string(argv[1]) == kCrashReportOption)
    std::quick_exit(RunCrashReporter(std::vector<std::string>(argv + 2, argv + argc)));
  if (!kMachineReady) {
    fmt::print(stderr, "MorvaneInstaller.exe: cannot set up the simulated machine at {}\n",
               platform::MachineRoot());
    return 1;
  }
  (void)kConfigBuilt;
  (void)kCurlReady;
  int code = WinMain(nullptr, nullptr, nullptr, 1);
  // The env_status thread is detached and may still run: leave without running the static
  // destructors under its feet, as the process's end on Windows would.
  std::quick_exit(code);
}
