// A downloading process killed with SIGKILL at random moments resumes every time from its
// resume index, fetching again at most what one save interval lets through, and the final
// file is right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "tests/davor/file_server.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "C:\\Data\\Component\\big.bin";
constexpr char kIndex[] = "C:\\Data\\Component\\big.bin.efdindex";

struct Saved {
  int64_t begin, end, capacity;
};

// Slices of the index, or none when there is no index. A present index must be whole.
std::optional<std::vector<Saved>> ReadIndex() {
  std::string text;
  if (platform::ReadFileBytes(kIndex, text) != 0) return std::nullopt;
  EXPECT_EQ(text.substr(0, 29), "DAVOR:EASY-FILE-DOWNLOAD(2.0)");
  auto j = nlohmann::json::parse(text.substr(29), nullptr, false);
  EXPECT_TRUE(j.is_object()) << "index torn by the kill: " << text.size() << " bytes";
  if (!j.is_object()) return std::nullopt;
  std::vector<Saved> out;
  for (const auto& s : j["slices"]) out.push_back({s["begin"], s["end"], s["capacity"]});
  return out;
}

int64_t SavedSum(const std::optional<std::vector<Saved>>& slices) {
  int64_t sum = 0;
  if (slices)
    for (const auto& s : *slices) sum += s.capacity;
  return sum;
}

pid_t Spawn(const std::string& url, int threads, int save_ms, int life) {
  std::string tool = testing_support::BinaryDir() + "/tests/davor/davor_fetch";
  const pid_t pid = testing_support::StartChild(
      {tool, url, kTarget, std::to_string(threads), std::to_string(save_ms), std::to_string(life)});
  return pid;
}

TEST(DavorKillTest, SigkillAtRandomMomentsResumesFromTheIndex) {
  testing_support::ScopedMachineRoot machine;
  std::string www = machine.host() + "/www";
  ::mkdir(www.c_str(), 0755);
  int64_t mib = 200;
  if (const char* e = std::getenv("MORVANE_DAVOR_KILL_MIB")) mib = std::atoll(e);
  const int64_t size = mib * 1024 * 1024;
  ASSERT_TRUE(davor_test::WriteRandomFile(www + "/big.bin", size, 7));
  davor_test::FileServer server(www);
  ASSERT_TRUE(server.ok());

  // Four transfers of at most 6.25 MiB/s each, the index saved every 100 ms.
  const int threads = 4;
  const int save_ms = 100;
  const int64_t per_connection = 6553600;
  server.control("rate=" + std::to_string(per_connection));
  // What one save interval lets through, with room for a late save and bytes in flight.
  const int64_t allowance = threads * per_connection * (save_ms + 500) / 1000 + 4 * 1024 * 1024;

  uint32_t seed = static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay(100, 600);
  SCOPED_TRACE("seed " + std::to_string(seed));

  auto saved = ReadIndex();
  int64_t max_lost = 0;
  for (int kill = 0; kill < 20; ++kill) {
    pid_t pid = Spawn(server.url("big.bin"), threads, save_ms, kill);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      // Finished before the kill: nothing more to interrupt.
      EXPECT_EQ(WEXITSTATUS(status), 0);
      break;
    }
    // The server's senders of the dead process stop at their next write.
    std::this_thread::sleep_for(100ms);
    auto stats = server.stats();
    auto now_saved = ReadIndex();
    int64_t served = 0;
    for (const auto& r : stats["requests"]) {
      if (r["life"] != std::to_string(kill) || r["method"] != "GET" || r["start"].is_null()) continue;
      served += r["body_bytes"].get<int64_t>();
      // Every request of this life began where the index said its slice stood.
      if (!saved) continue;
      int64_t start = r["start"];
      for (const auto& s : *saved) {
        if (start >= s.begin && start <= s.end) {
          EXPECT_GE(start, s.begin + s.capacity) << "kill " << kill;
        }
      }
    }
    int64_t lost = served - (SavedSum(now_saved) - SavedSum(saved));
    EXPECT_LE(lost, allowance) << "kill " << kill << ": fetched " << served << ", saved "
                               << SavedSum(now_saved) - SavedSum(saved);
    max_lost = std::max(max_lost, lost);
    if (now_saved) saved = now_saved;
  }
  std::printf("largest loss of one kill: %lld bytes (allowed %lld)\n", static_cast<long long>(max_lost),
              static_cast<long long>(allowance));

  pid_t pid = Spawn(server.url("big.bin"), threads, save_ms, 99);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(davor_test::Md5HexOfHostFile(platform::HostPath(kTarget)), davor_test::Md5HexOfHostFile(www + "/big.bin"));
  EXPECT_FALSE(platform::PathExists(kIndex));
  // No index copy of a save that a kill cut short stays behind.
  for (const auto& e : platform::ListDirectory("C:\\Data\\Component"))
    EXPECT_EQ(e.name.find(".efdindex.tmp."), std::string::npos) << e.name;
}

}  // namespace
