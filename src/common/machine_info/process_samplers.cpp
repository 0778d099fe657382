/*
 * Measures per-process CPU share through long-lived samplers kept in a process-wide table, and
 * private memory by walking a process's address space. GetProcessCpuUsage creates a sampler on
 * first use and retries it when it has no answer yet. Prune drops the samplers of processes that
 * are no longer listed.
 */
#include "src/common/machine_info/process_samplers.h"

#include <thread>
#include <vector>

CpuSamplerTable& CpuSamplerTable::Instance() {
  static CpuSamplerTable table;
  return table;
}

int32_t CpuSamplerTable::GetProcessCpuUsage(uint32_t pid) {
  if (pid == 0) return -1;
  std::lock_guard lock(mu_);
  // operator[] inserts an empty slot that the next line fills, so every pid asked about gets a
  // sampler that stays until it is pruned.
  auto& sampler = samplers_[pid];
  if (!sampler) sampler = std::make_unique<base::ProcessCpuSampler>(pid);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int16_t percent = sampler->Sample();
    if (percent != -1) return percent;
    // The pause follows every failed try, the third included, so a measurement that never succeeds
    // costs three pauses.
    std::this_thread::sleep_for(pause_);
  }
  return -1;
}

void CpuSamplerTable::Prune(const std::set<uint32_t>& seen) {
  if (seen.empty()) return;
  std::lock_guard lock(mu_);
  std::vector<uint32_t> gone;
  for (const auto& [pid, sampler] : samplers_)
    if (!seen.count(pid)) gone.push_back(pid);
  for (uint32_t pid : gone) samplers_.erase(pid);
}

size_t CpuSamplerTable::size() {
  std::lock_guard lock(mu_);
  return samplers_.size();
}

int32_t GetProcessCpuUsage(uint32_t pid) { return CpuSamplerTable::Instance().GetProcessCpuUsage(pid); }

void PruneCpuSamplers(const std::set<uint32_t>& seen) { CpuSamplerTable::Instance().Prune(seen); }

uint64_t GetProcessPrivateMemoryKb(const platform::Process& process) {
  uint64_t total = 0;
  uint64_t address = 0;
  for (;;) {
    platform::MemoryBasicInformation mbi;
    if (platform::VirtualQueryEx(process, address, &mbi) != 0) break;
    if (mbi.state == platform::kMemCommit &&
        (mbi.type == platform::kMemPrivate ||
         (mbi.type == platform::kMemImage &&
          (mbi.protect == platform::kPageReadWrite || mbi.protect == platform::kPageWriteCopy))))
      total += mbi.region_size;
    const uint64_t next = mbi.base_address + mbi.region_size;
    // The walk stops when the next address does not move forward, which ends it after the top of
    // the address space.
    if (next <= address) break;  // wrapped to 0 (or no progress)
    address = next;
  }
  // Example: committed regions of 8,192 and 5,120 bytes sum to 13,312, which shifts down to 13
  // KiB.
  return total >> 10;
}
