// The diagnosis log: "diagnosis.log", the first file of every diagnosis archive. A snapshot
// of the machine (processor, Windows version, display adapters), the product's versions,
// the device identifier and channel, the machine description rows, the CPU share and
// private memory of the product's processes, and the system-wide CPU use since the previous
// diagnosis log of the process.
//
//   diagnosis::WriteDiagnosisLog("C:\\...\\Temp\\Veltrix\\Morvane\\MorvaneDiagnosis-1");
//
// Lines end in CR LF, as the product's Windows tools read them. The folder must exist: a
// file that cannot be created leaves nothing and reports nothing; each probe that fails
// gives its own fallback (empty text, -1 or 0) and the next line follows.
//
// Threads: the diagnosis worker; runs may overlap (the system CPU sample is behind its own
// lock). Measuring the CPU share of a new process waits up to about 750 ms.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process/process.h"

namespace diagnosis {

void WriteDiagnosisLog(const std::string& folder);

// The system-wide CPU use between two samples of GetSystemTimes, in whole percent. The first
// sample of a process measures from system start. -1 when the times cannot be read (the
// previous sample stays) or when no time passed since the previous sample.
class SystemCpuUsage {
 public:
  static SystemCpuUsage& Instance();
  int32_t Measure(const std::optional<platform::SystemTimes>& now);

 private:
  std::mutex mu_;
  uint64_t previous_total_ = 0;  // guarded by mu_; kernel (idle included) plus user, 100 ns
  uint64_t previous_idle_ = 0;   // guarded by mu_
};

// The display adapters' descriptions, each once, in ascending byte order.
std::vector<std::string> DisplayAdapterNames();

}  // namespace diagnosis
