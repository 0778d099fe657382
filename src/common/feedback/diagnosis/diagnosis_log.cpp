/*
 * Writes a one-shot text snapshot of the machine and the product into diagnosis.log in the given
 * folder. WriteDiagnosisLog works in a fixed order: hardware and OS lines, then product versions
 * and ids, then the machine description rows, then one line per product process, and last the
 * system-wide CPU line. Every line goes through LogFile, which turns line feeds into CR LF and
 * stops writing after the first failed open or write. The per-process CPU samplers and the system
 * CPU sample are process-wide, so each run measures from the previous run's samples, and the run
 * prunes the samplers down to the process ids it saw.
 */
#include "src/common/feedback/diagnosis/diagnosis_log.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "platform/core/file.h"
#include "platform/device/setup_api.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "src/base/process/process.h"
#include "src/common/graphics/graphic_info_detector.h"
#include "src/common/machine_info/machine_info.h"
#include "src/common/machine_info/process_samplers.h"
#include "src/machine_facts/machine_facts.h"
#include "src/product_env/product_env.h"

namespace diagnosis {

namespace {

// Writes line by line; once a write fails every later one does nothing.
class LogFile {
 public:
  explicit LogFile(const std::string& path) {
    // If the file cannot be created, ok_ stays false, so every later Line returns at once and
    // nothing is written.
    ok_ = file_.Open(path, platform::File::Mode::kCreateTruncate) == 0;
  }
  void Line(std::string_view text) {
    if (!ok_) return;
    // Text mode: every line feed, also one inside a value, is written as CR LF.
    std::string line;
    // Example: "a\nb" becomes "a\r\nb\r\n".
    for (char c : text) {
      if (c == '\n') line += '\r';
      line += c;
    }
    line += "\r\n";
    // A failed write clears ok_, so every line after it is dropped instead of being written after
    // a gap.
    ok_ = file_.Write(line.data(), line.size()) == 0;
  }

 private:
  platform::File file_;
  bool ok_ = false;
};

std::string ProcessLine(std::string_view name, int32_t cpu, uint64_t private_kb) {
  return fmt::format("{} cpu:{} private memory:{}", name, cpu, private_kb);
}

}  // namespace

SystemCpuUsage& SystemCpuUsage::Instance() {
  static SystemCpuUsage usage;
  return usage;
}

int32_t SystemCpuUsage::Measure(const std::optional<platform::SystemTimes>& now) {
  if (!now) return -1;
  const uint64_t total = now->kernel + now->user;
  const uint64_t idle = now->idle;
  std::lock_guard<std::mutex> lock(mu_);
  // The deltas are taken and the stored sample replaced under the same lock, so overlapping runs
  // each measure against whichever sample was stored last.
  const uint64_t total_delta = total - previous_total_;
  const uint64_t idle_delta = idle - previous_idle_;
  previous_total_ = total;
  previous_idle_ = idle;
  // No time between the samples: nothing was measured (not 100 % use).
  if (total_delta == 0) return -1;
  const float idle_share = static_cast<float>(idle_delta) / static_cast<float>(total_delta);
  // Example: a total delta of 1000 and an idle delta of 250 give an idle share of 0.25 and a
  // result of 75; the cast drops any fraction.
  return static_cast<int32_t>((1.0f - idle_share) * 100.0f);
}

std::vector<std::string> DisplayAdapterNames() {
  std::set<std::string> names;
  platform::DisplayDevice device;
  // The set drops repeated descriptions and sorts them, so two identical adapters give one line.
  for (uint32_t index = 0; platform::EnumDisplayDevices(index, &device); ++index)
    names.insert(device.device_string);
  return {names.begin(), names.end()};
}

void WriteDiagnosisLog(const std::string& folder) {
  LogFile log(folder + "\\diagnosis.log");
  log.Line("CPU: " + GetCpuInfo().brand);
  log.Line("windows version: " + GetOsVersion());
  log.Line("GPU: ");
  for (const auto& name : DisplayAdapterNames()) log.Line(name);

  ProductEnv& env = ProductEnv::Instance();
  log.Line("MainVersion: " + env.GetMainVersion());
  log.Line("MorvaneVersion: " + env.GetComponentVersion(ComponentType::kMainClient));
  log.Line("ImageVersion: " + env.GetComponentVersion(ComponentType::kImage));
  log.Line("EvixVersion: " + env.GetComponentVersion(ComponentType::kEngine));
  log.Line("GUID: " + TolvexClient::TolvexDeviceId());
  log.Line(fmt::format("ChannelId: {}", env.GetChannelId()));

  log.Line("env detect desc: ");
  // This is called before the rows are collected, because one row reads the detector's OpenGL
  // version.
  GraphicInfoDetector::Instance().WaitOpenglInfo();
  for (const auto& [label, value] : CollectMachineInfo()) log.Line(label + ": " + value);

  std::set<uint32_t> seen;
  for (const char* name : {"EvixHeadless.exe", "Morvane.exe", "MorvaneStore.exe"}) {
    const uint32_t pid = base::FindProcessIdByName(name);
    // The CPU share belongs to the single id found by name, while private memory below is summed
    // over every process with that name.
    const int32_t cpu = GetProcessCpuUsage(pid);
    // Every id, including 0 when no process is found, goes into seen, so its sampler survives the
    // prune and the next log measures from this one.
    seen.insert(pid);
    uint64_t private_kb = 0;
    for (auto& process : base::OpenProcessesByName(name)) private_kb += GetProcessPrivateMemoryKb(process);
    log.Line(ProcessLine(name, cpu, private_kb));
  }
  for (const char* name : {"JzwtalkAppEx.exe", "JzwtalkAppHost.exe"}) {
    for (auto& process : base::OpenProcessesByName(name)) {
      const auto path = platform::ProcessExecutablePath(process.Id());
      // A process is listed only when the first 260 characters of its executable path contain
      // "Morvane"; a path that cannot be read skips the process.
      if (!path || path->substr(0, 260).find("Morvane") == std::string::npos) continue;
      const uint32_t pid = process.Id();
      seen.insert(pid);
      log.Line(ProcessLine(name, GetProcessCpuUsage(pid), GetProcessPrivateMemoryKb(process)));
    }
  }
  // The first loop always adds three entries, so seen is never empty here and samplers of
  // processes not seen in this run are dropped.
  PruneCpuSamplers(seen);

  log.Line(fmt::format("system cpu usage:{}", SystemCpuUsage::Instance().Measure(platform::GetSystemTimes())));
}

}  // namespace diagnosis
