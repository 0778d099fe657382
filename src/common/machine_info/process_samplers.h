// The CPU share and private memory of the product's running processes, for the diagnosis
// log.
//
// CPU shares come from one sampler per process id (base::ProcessCpuSampler), kept in a
// table that owns them until they are pruned: a sampler answers -1 until it holds two
// samples more than 250 ms apart, so a new process's first measurement pauses up to three
// times (250 ms each) and later ones answer at once, covering the time since the last.
//
// Threads: the table's mutex serialises every use of it and of its samplers (a slow first
// measurement holds it up to about 750 ms); any thread may call. Nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/process/process.h"
#include "src/base/process/process.h"

class CpuSamplerTable {
 public:
  explicit CpuSamplerTable(std::chrono::milliseconds pause = std::chrono::milliseconds(250))
      : pause_(pause) {}
  static CpuSamplerTable& Instance();

  // Percent of all processors' time used by the process, -1 when it cannot be measured
  // (id 0 included).
  int32_t GetProcessCpuUsage(uint32_t pid);
  // Drops the samplers of processes not in `seen`; an empty set keeps everything.
  void Prune(const std::set<uint32_t>& seen);
  size_t size();

 private:
  const std::chrono::milliseconds pause_;
  std::mutex mu_;
  std::map<uint32_t, std::unique_ptr<base::ProcessCpuSampler>> samplers_;  // guarded by mu_
};

// The process-wide table's operations.
int32_t GetProcessCpuUsage(uint32_t pid);
void PruneCpuSamplers(const std::set<uint32_t>& seen);

// Private memory of the process in KiB (fraction dropped): the committed private regions of
// its address space and its image regions that are exactly read-write or write-copy. 0 for
// a handle that cannot be queried.
uint64_t GetProcessPrivateMemoryKb(const platform::Process& process);
