// Program the probe tests start under the names and in the folders they check, for the
// probes that keep process-wide state (computed once per process). The command is the first
// argument; the result goes as one JSON object to the file named by HELPER_OUT.
//   security  the security-software getter, then (in the store process) its stored value;
//             "wait PATH" waits for it after removing the file that holds the computation
//   vt-states the start-up probe thread's Hyper-V and VT states
//   opengl    the OpenGL check result asked, then from four threads at once, then the checker's
//   sarvo     the channel identity and both device identifiers
//   burn      keeps one processor busy until killed
//   alloc N   allocates and touches N MiB, reports, then waits until killed
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "src/base/registry/registry.h"
#include "src/common/opengl_check/opengl_check.h"
#include "src/common/sarvo_tesk/sarvo_tesk.h"
#include "src/common/security/security_software.h"
#include "src/common/virtualization/vt_driver_probe.h"
#include "src/product_env/product_env.h"

namespace {

void Write(const nlohmann::json& j) {
  const char* out = std::getenv("HELPER_OUT");
  if (!out) {
    std::printf("%s\n", j.dump().c_str());
    return;
  }
  {
    std::ofstream f(std::string(out) + ".tmp");
    f << j.dump() << "\n";
  }
  std::rename((std::string(out) + ".tmp").c_str(), out);
}

template <typename Done>
void WaitUntil(Done done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  ProductEnv::Instance().Init("Morvane");
  const std::string base_key = ProductEnv::Instance().GetRegKey(ComponentType::kOther);

  if (command == "security") {
    nlohmann::json j;
    j["first"] = GetSecuritySoftwareType();
    if (argc > 2 && std::string(argv[2]) == "wait") {
      // The computation's query is held by the file given after "wait", so the first answer
      // above came before it could end; it goes on once the file is gone.
      if (argc > 3) platform::DeleteFileAt(argv[3]);
      WaitUntil([&] { return base::ReadRegQword(base_key, "SecuritySoftwareType"); });
    }
    j["second"] = GetSecuritySoftwareType();
    Write(j);
    return 0;
  }
  if (command == "vt-states") {
    StoreHyperVAndVtStates();
    Write(nlohmann::json::object());
    return 0;
  }
  if (command == "opengl") {
    nlohmann::json j;
    j["first"] = GetOpenglDemoResult();
    // More callers meanwhile: they get -10240 or, once the checker has answered, its code.
    std::vector<std::thread> threads;
    std::atomic<int> absent{0};
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        if (GetOpenglDemoResult() == kOpenglDemoResultAbsent) ++absent;
      });
    for (auto& t : threads) t.join();
    const std::string env_key = ProductEnv::Instance().GetEnvKey();
    // The checker's thread stores the code in the registry before it records it as its own
    // result, so a stored non-zero code alone does not mean the thread is done; a stored 0 is
    // the one result that leaves the thread's record unchanged.
    // Only an absent answer starts the checker; otherwise there is nothing to wait for.
    WaitUntil([&] {
      return j["first"] != kOpenglDemoResultAbsent || OpenglCheckerThreadResult() != 0 ||
             static_cast<int32_t>(base::ReadRegDword(platform::RegHive::kLocalMachine, env_key, "OpenglDemoResult",
                                                     static_cast<uint64_t>(int64_t{kOpenglDemoResultAbsent}))) == 0;
    });
    j["absent_answers"] = absent.load();
    j["thread_result"] = OpenglCheckerThreadResult();
    j["after"] = GetOpenglDemoResult();
    Write(j);
    return 0;
  }
  if (command == "sarvo") {
    nlohmann::json j;
    j["tesk"] = sarvo_tesk::SarvoTesk::isTesk();
    j["sarvo"] = GetSarvoIdIfNotTesk();
    j["guid"] = GetGuidIfNotTesk();
    j["s36"] = sarvo_tesk::GetSarvoIdParam();
    Write(j);
    return 0;
  }
  if (command == "burn") {
    volatile uint64_t x = 0;
    for (;;) x = x + 1;
  }
  if (command == "alloc" && argc > 2) {
    const size_t bytes = static_cast<size_t>(std::atoll(argv[2])) << 20;
    char* block = static_cast<char*>(std::malloc(bytes));
    if (!block) return 3;
    std::memset(block, 1, bytes);
    Write({{"ready", true}});
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 2;
}
