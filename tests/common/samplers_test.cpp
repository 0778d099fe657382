#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/paths.h"
#include "platform/process/process.h"
#include "src/common/machine_info/process_samplers.h"
#include "tests/common/probe_fixture.h"

namespace {

using probe_tests::ProbeTest;

// CPU time of one process and of the whole machine from /proc, in clock ticks.
struct ProcCpu {
  uint64_t process = 0;
  uint64_t machine = 0;
};

ProcCpu ReadProcCpu(uint32_t pid) {
  ProcCpu c;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) c.process += std::stoull(field);
  std::ifstream all("/proc/stat");
  std::string cpu;
  all >> cpu;
  // user, nice, system, idle, iowait, irq, softirq, steal (guest time is inside user).
  uint64_t v = 0;
  for (int i = 0; i < 8 && all >> v; ++i) c.machine += v;
  return c;
}

// Private data of a process as /proc counts it: its private writable mappings and stack.
uint64_t ProcPrivateKb(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  uint64_t kb = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmData:", 0) == 0 || line.rfind("VmStk:", 0) == 0) kb += std::stoull(line.substr(7));
  return kb;
}

class SamplersTest : public ProbeTest {
 protected:
  platform::Process Start(const std::vector<std::string>& args, std::string* out_file = nullptr) {
    const std::string helper = Place("tests/common/probes_helper", "C:\\Program Files\\Veltrix\\Morvane\\EvixHeadless.exe");
    std::string line = "\"" + helper + "\"";
    for (const auto& a : args) line += " " + a;
    platform::StartOptions options;
    if (out_file) {
      *out_file = probe_tests::OutputFile("ready.json");
      options.environment.push_back("HELPER_OUT=" + *out_file);
    }
    platform::Process p;
    EXPECT_EQ(platform::StartProcess(line, options, &p), 0u);
    return p;
  }
};

TEST_F(SamplersTest, CpuShareOfABusyChildMatchesProc) {
  platform::Process child = Start({"burn"});
  ASSERT_TRUE(child);
  // A long pause keeps "waited for a pause" and "answered at once" apart on a busy machine.
  constexpr auto kPause = std::chrono::milliseconds(1500);
  CpuSamplerTable table(kPause);
  // A new process: -1 from the first sample, then an answer after one or two pauses.
  auto begin = std::chrono::steady_clock::now();
  int32_t warm = table.GetProcessCpuUsage(child.Id());
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(warm, 0);
  EXPECT_GE(took, kPause);
  EXPECT_LT(took, 3 * kPause);

  // Over one interval measured by the sampler and by /proc.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ProcCpu start = ReadProcCpu(child.Id());
  table.GetProcessCpuUsage(child.Id());  // begins the interval (answers at once)
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  begin = std::chrono::steady_clock::now();
  int32_t share = table.GetProcessCpuUsage(child.Id());
  took = std::chrono::steady_clock::now() - begin;
  ProcCpu end = ReadProcCpu(child.Id());
  EXPECT_LT(took, kPause / 2);  // a known process answers at once
  const double proc_share = 100.0 * static_cast<double>(end.process - start.process) /
                            static_cast<double>(end.machine - start.machine);
  RecordProperty("sampler_percent", share);
  RecordProperty("proc_percent", std::to_string(proc_share));
  EXPECT_GT(share, 0);
  EXPECT_NEAR(share, proc_share, std::max(1.0, proc_share * 0.1)) << "proc " << proc_share;
  child.Terminate(1);
  child.Wait(10000);
}

TEST_F(SamplersTest, PrivateMemoryOfAChildMatchesProc) {
  std::string ready;
  platform::Process child = Start({"alloc", "96"}, &ready);
  ASSERT_TRUE(child);
  ASSERT_NE(probe_tests::WaitForFile(ready), "");
  const uint64_t ours = GetProcessPrivateMemoryKb(child);
  const uint64_t proc = ProcPrivateKb(child.Id());
  RecordProperty("walk_kib", std::to_string(ours));
  RecordProperty("proc_kib", std::to_string(proc));
  EXPECT_GE(ours, uint64_t{96} << 10);
  EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(proc), proc * 0.1) << "proc " << proc;
  child.Terminate(1);
  child.Wait(10000);
  EXPECT_EQ(GetProcessPrivateMemoryKb(child), 0u);  // ended: nothing to query
  EXPECT_EQ(GetProcessPrivateMemoryKb(platform::Process()), 0u);
}

TEST_F(SamplersTest, AddressSpaceWalkCoversRegionsInOrder) {
  auto self = platform::OpenProcess(platform::CurrentProcessId());
  ASSERT_TRUE(self);
  uint64_t address = 0, committed_private = 0;
  int regions = 0;
  for (;;) {
    platform::MemoryBasicInformation m;
    if (platform::VirtualQueryEx(*self, address, &m) != 0) break;
    // The region holds the address (our own map may change between two queries).
    ASSERT_LE(m.base_address, address) << regions;
    ASSERT_GT(m.base_address + m.region_size, address) << regions;
    if (m.state == platform::kMemFree) {
      EXPECT_EQ(m.type, 0u);
    }
    if (m.state == platform::kMemCommit && m.type == platform::kMemPrivate) committed_private += m.region_size;
    address = m.base_address + m.region_size;
    ++regions;
  }
  EXPECT_GT(regions, 10);
  EXPECT_GT(committed_private, 0u);
  platform::MemoryBasicInformation m;
  EXPECT_EQ(platform::VirtualQueryEx(*self, address, &m), 87u);
  // Our code lies in an image region that can be executed.
  ASSERT_EQ(platform::VirtualQueryEx(*self, reinterpret_cast<uint64_t>(&ReadProcCpu), &m), 0u);
  EXPECT_EQ(m.type, platform::kMemImage);
  EXPECT_EQ(m.protect, platform::kPageExecuteRead);
}

TEST_F(SamplersTest, UnknownProcessesGiveMinusOneAndPruningDropsTheUnseen) {
  CpuSamplerTable table(std::chrono::milliseconds(1));
  EXPECT_EQ(table.GetProcessCpuUsage(0), -1);
  EXPECT_EQ(table.size(), 0u);
  platform::Process ended;
  ASSERT_EQ(platform::StartProcess("\"" + Place("tests/common/probes_helper", "C:\\t\\Done.exe") + "\" none", {}, &ended), 0u);
  ended.Wait(10000);
  const uint32_t gone = ended.Id();
  ended.Close();
  EXPECT_EQ(table.GetProcessCpuUsage(gone), -1);
  const uint32_t self = platform::CurrentProcessId();
  table.GetProcessCpuUsage(self);
  EXPECT_EQ(table.size(), 2u);

  table.Prune({});  // an empty set keeps everything
  EXPECT_EQ(table.size(), 2u);
  table.Prune({self});
  EXPECT_EQ(table.size(), 1u);
  table.Prune({12345678});  // none of the table's ids: all go
  EXPECT_EQ(table.size(), 0u);

  // The process-wide table from several threads at once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([self] { EXPECT_GE(GetProcessCpuUsage(self), -1); });
  for (auto& t : threads) t.join();
  PruneCpuSamplers({self});
  EXPECT_EQ(CpuSamplerTable::Instance().size(), 1u);
}

}  // namespace
