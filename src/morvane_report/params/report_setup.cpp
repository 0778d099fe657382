/*
 * Prepares the report SDK for a run and starts the reporter. InitReport first fixes the SDK's
 * transport, storage and exit wait, then lets BuildReportConfig add the key, debug flag and queue
 * folder. It computes the static parameters once and registers the per-event getters, and only
 * then hands all three to Reporter::Init. After that, once per process, it launches a detached
 * probe thread. That thread waits half a second, stores the Hyper-V and VT states and refreshes
 * the graphics record, then sets a flag under a heap-held mutex so tests can wait for its pass.
 */
#include "src/morvane_report/params/report_setup.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/machine.h"
#include "platform/core/thread.h"
#include "src/base/process/process.h"
#include "src/base/process/strings.h"
#include "src/base/registry/registry.h"
#include "src/base/text/json.h"
#include "src/common/graphics/graphic_info_detector.h"
#include "src/common/opengl_check/opengl_check.h"
#include "src/common/sarvo_tesk/sarvo_tesk.h"
#include "src/common/virtualization/vt_driver_probe.h"
#include "src/common/wifi_helper/wifi_helper.h"
#include "src/logger/file_logger.h"
#include "src/machine_facts/machine_facts.h"
#include "src/morvane_report/params/report_params.h"
#include "src/product_env/product_env.h"

namespace morvane_report {

namespace {

using platform::RegHive;

std::string ProductKey() { return ProductEnv::Instance().GetRegKey(ComponentType::kOther); }

// A getter that copies one field of the process-wide graphics record (loaded at its first
// use).
template <typename Field>
std::function<std::string()> GraphicsGetter(Field field) {
  // The lambda asks for the detector instance on every evaluation instead of holding copied
  // values, so an event made after the probe thread's UpdateOpenglInfo carries the refreshed
  // fields.
  return [field] { return field(GraphicInfoDetector::Instance()); };
}

}  // namespace

void BuildReportConfig(TolvexConfig& config) {
  config.app_key = sarvo_tesk::ReportAppKey();
  // Only a stored value of exactly 1 turns debug on; an absent value reads as the fallback 0, and
  // values such as 2 or -1 leave it off.
  config.debug = base::ReadRegDword(RegHive::kLocalMachine, ProductKey(), "DEV_enable_tolvex_debug", 0) == 1;
  config.db_path = ProductEnv::Instance().GetAppDataSubdir(4, true);
}

void InitStaticParams(ReportParams& params) {
  params["architecture"] = GetNativeArchName(false);
  params["architecture_machine"] = GetNativeArchName(true);
  params["biz_id"] = "Morvane";
  // hardware_concurrency may return 0 when the count is unknown, and that is reported as "0";
  // logic_cpu_core_number has its own fallback.
  params["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  params["logic_cpu_core_number"] = std::to_string(param::LogicalProcessorCount());
  params["windows_manufacturer"] =
      base::ReadRegString(RegHive::kLocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer", "");
  params["locale"] = base::GetLocaleName();
  params["system_type"] = "windows";
  params["system_version"] = GetOsVersion();
  params["physical_memory"] = std::to_string(param::InstalledMemoryGib());
  // A fresh GUID is made on each call, so each InitReport starts a new session identifier.
  params["session_id"] = base::NewGuidString();
  const std::optional<param::RunAttribution> own = param::UnrecordedAttribution();
  // A pending own attribution wins even when its install_source is empty; the registry is read
  // only once the attribution has been recorded and cleared.
  params["install_source"] =
      own ? own->install_source : base::ReadRegString(RegHive::kLocalMachine, ProductKey(), "InstallSource", "");
  const param::CpuVendorModel cpu = param::ClassifyCpuVendor();
  params["cpu_vendor"] = cpu.vendor;
  params["cpu_model"] = cpu.model;
  const param::PowerParams power = param::GetPowerParams();
  params["laptop"] = power.laptop;
  params["ac_status"] = power.ac_status;
  params["power_strategy"] = power.power_strategy;
  params["opengl_demo_enable"] = std::to_string(GetOpenglDemoResult());
  params["image_type"] = std::to_string(ProductEnv::Instance().GetEngineImageInfo());
  // Each OAID key reads its own stored kind; a key is empty when its kind is not stored or the
  // device identifier is empty.
  params["win_oaid"] = param::GetOaid(1);
  params["mobile_oaid"] = param::GetOaid(3);
  params["pc_oaid"] = param::GetOaid(2);
  params["pc_old_oaid"] = param::GetOaid(4);
}

namespace param {

// Each lambda is stored, not run: the SDK calls it for every event on the thread that hands that
// event over, so every getter may run on several threads at once. Assigning through operator[]
// replaces any getter already present under the same key.
void InitVolatileParams(ParamGetters& getters) {
  getters["aipelmo_version"] = [] { return GetComponentVersionParam(ComponentType::kAiAssistant); };
  getters["main_version"] = [] { return GetMainVersion(); };
  getters["evix_version"] = [] { return GetComponentVersionParam(ComponentType::kEngine); };
  getters["applet_version"] = [] { return GetComponentVersionParam(ComponentType::kLorqRuntime); };
  getters["morvane_version"] = [] { return GetComponentVersionParam(ComponentType::kMainClient); };
  getters["image_version"] = [] { return GetComponentVersionParam(ComponentType::kImage); };
  getters["client_type"] = [] { return GetClientType(); };
  getters["hyperv_enable"] = [] { return GetHyperVEnable(); };
  getters["vt_enable"] = [] { return GetVtEnable(); };
  getters["media_channel"] = [] { return GetMediaChannel(); };
  getters["dpi"] = [] { return GetDpiParam(); };
  getters["screen_inch"] = [] { return GetScreenInch(); };
  getters["resolution"] = [] { return GetResolution(); };
  // These three always give empty text and region always gives "CN", so the keys appear on every
  // event with fixed values.
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] { return std::string(); };
  getters["login_type"] = [] { return std::string(); };
  getters["region"] = [] { return std::string("CN"); };
  getters["memory_avail_phys"] = [] { return GetAvailPhysMemory(); };
  getters["graphics_type"] = GraphicsGetter([](const GraphicInfoDetector& g) { return g.OpenglRenderer; });
  getters["graphics_vendor"] = GraphicsGetter([](const GraphicInfoDetector& g) { return g.vendor_class; });
  getters["opengl_version"] = GraphicsGetter([](const GraphicInfoDetector& g) { return g.OpenglVersion; });
  getters["graphics_driver_version"] =
      GraphicsGetter([](const GraphicInfoDetector& g) { return g.OpenglDriverVersion; });
  getters["graphics_driver_publish_date"] =
      GraphicsGetter([](const GraphicInfoDetector& g) { return g.OpenglDriverPublishDate; });
  getters["graphics_card_count"] =
      GraphicsGetter([](const GraphicInfoDetector& g) { return std::to_string(g.GraphicCardCount); });
  getters["second_graphics_type"] = GraphicsGetter([](const GraphicInfoDetector& g) { return g.SecondGCRenderer; });
  getters["second_graphics_vendor"] = GraphicsGetter([](const GraphicInfoDetector& g) { return g.SecondGCVendor; });
  getters["second_graphics_driver_version"] =
      GraphicsGetter([](const GraphicInfoDetector& g) { return g.SecondGCDriverVersion; });
  getters["second_graphics_driver_publish_date"] =
      GraphicsGetter([](const GraphicInfoDetector& g) { return g.SecondGCDriverPublishDate; });
  getters["vdi_disc_type"] = [] { return GetVdiDiscType(); };
  getters["vdi_disk_bus_type"] = [] { return GetVdiDiskBusType(); };
  getters["cpu_special_instruction"] = [] { return GetCpuSpecialInstruction(); };
  getters["security_software_type"] = [] { return GetSecuritySoftwareType(); };
  InitSarvoTeskGuid(getters);
  getters["is_system_tray_mode"] = [] { return GetSystemTrayMode(); };
  getters["image_boot_count"] = [] { return GetImageBootCount(); };
  getters["virtual_engine_type"] = [] { return GetVirtualEngineType(); };
  getters["wifi"] = [] { return GetWifiParam(); };
}

void InitSarvoTeskGuid(ParamGetters& getters) {
  getters["s36"] = [] { return sarvo_tesk::GetSarvoIdParam(); };
  getters["guid"] = [] { return sarvo_tesk::GetGuidParam(); };
  getters["tesk40"] = [] { return std::string(); };
  getters["tesk32"] = [] { return std::string(); };
}

}  // namespace param

// The VT and Hyper-V states are stored before the OpenGL update, and both run on the probe thread
// rather than on the main thread's start-up path.
void RunStartupProbes() {
  StoreHyperVAndVtStates();  // nothing on Windows 7
  GraphicInfoDetector::Instance().UpdateOpenglInfo();
}

namespace {

// The end of the probe thread's pass, for tests that must not end the process under it.
struct ProbeDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

ProbeDone& ProbeDoneState() {
  static ProbeDone* state = new ProbeDone();  // the detached thread may outlive static destruction
  return *state;
}

}  // namespace

void ProbeThreadMain() {
  // Sleeping until a steady-clock deadline keeps the 500 ms delay unaffected by changes to the
  // wall clock.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  RunStartupProbes();
  ProbeDone& state = ProbeDoneState();
  // done is set under the mutex before the notify, so a waiter that checks the predicate cannot
  // miss the signal; done is never cleared.
  std::lock_guard lk(state.mu);
  state.done = true;
  state.cv.notify_all();
}

bool WaitProbeThreadForTesting(std::chrono::milliseconds limit) {
  ProbeDone& state = ProbeDoneState();
  std::unique_lock lk(state.mu);
  // The predicate is checked first, so a call made after the pass returns true at once. False
  // means the limit passed before the pass ended, which also happens when the probe thread never
  // started.
  return state.cv.wait_for(lk, limit, [&] { return state.done; });
}

void InitReport() {
  TolvexConfig config;
  config.transport = 1;
  config.storage_enabled = 1;
  // 1000 ms is the floor: the setting below can raise it to, say, 5000, while values such as 500,
  // 90000 or a non-integer leave it at 1000.
  config.uninit_wait_ms = 1000;
  // Whole-program test runs on a loaded machine lengthen the drain at exit by a setting (it
  // can only lengthen it, to at most a minute); the drain still ends once the queue is empty.
  if (const auto wait = base::JsonInteger<int64_t>(platform::SettingAt("/report/exit_wait_ms"));
      wait && *wait > config.uninit_wait_ms && *wait <= 60000)
    config.uninit_wait_ms = static_cast<int32_t>(*wait);
  // BuildReportConfig runs after the fixed fields, so the key, debug flag and database path are
  // filled last and nothing here overwrites them.
  BuildReportConfig(config);
  ReportParams static_params;
  // The static parameters are computed before Reporter::Init copies them, so install_source
  // reflects the attribution state at this moment.
  InitStaticParams(static_params);
  ParamGetters getters;
  param::InitVolatileParams(getters);
  // A false result only skips this log line; set-up still continues to the probe thread.
  if (Reporter::Instance().Init(config, static_params, getters))
    MORVANE_LOG("report sdk started. debug: {}, queue folder: {}", config.debug, config.db_path);
  static std::once_flag probe_once;
  // call_once keeps a repeated InitReport from starting a second probe thread. A start error is
  // only logged, and the probes then never run in this process.
  std::call_once(probe_once, [] {
    if (const int error = platform::TryStartDetached("report.probe", ProbeThreadMain))
      MORVANE_LOG("probe thread not started: {}", platform::ThreadStartErrorText(error));
  });
}

}  // namespace morvane_report
