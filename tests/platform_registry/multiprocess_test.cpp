// Several real processes write into one registry at the same time; nothing may be lost.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/machine_fixture.h"

// The writers inherit this test's environment unchanged.
extern char** environ;

namespace {

using platform::RegHive;

class RegistryProcessesTest : public testing_support::MachineTest {};

// Eight writers, each writing 1000 values to its own key and 1000 to a shared key.
TEST_F(RegistryProcessesTest, EightWritersLoseNothing) {
  constexpr int kWriters = 8;
  constexpr int kCount = 1000;
  const std::string writer = REGISTRY_STRESS_WRITER;
  // Stops early and names the path if the writer program is missing or not executable.
  ASSERT_EQ(::access(writer.c_str(), X_OK), 0) << writer;

  std::vector<pid_t> pids;
  for (int id = 0; id < kWriters; ++id) {
    std::string id_text = std::to_string(id), count_text = std::to_string(kCount);
    char* argv[] = {const_cast<char*>(writer.c_str()), id_text.data(), count_text.data(),
                    nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv, environ), 0);
    pids.push_back(pid);
  }
  // Every writer is spawned before any is waited on, so their writes overlap in time.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }

  auto shared = platform::RegValues(RegHive::kCurrentUser, "Software\\Stress\\Shared");
  // 8 × 1000 = 8000 distinct names in the shared key; any lost write shows as a smaller count.
  EXPECT_EQ(shared.size(), static_cast<size_t>(kWriters * kCount));
  for (int id = 0; id < kWriters; ++id) {
    const std::string own = "Software\\Stress\\Writer" + std::to_string(id);
    auto values = platform::RegValues(RegHive::kCurrentUser, own);
    ASSERT_EQ(values.size(), static_cast<size_t>(kCount)) << own;
    // Samples every 97th index, 0, 97, … 970, which is 11 per writer. For example, writer 3 at
    // index 97 expects 3000097, as a QWORD in its own key and as the text "3000097" under w3_97.
    for (int i = 0; i < kCount; i += 97) {
      uint64_t expected = static_cast<uint64_t>(id) * 1000000u + static_cast<uint64_t>(i);
      EXPECT_EQ(platform::RegReadQword(RegHive::kCurrentUser, own, "v" + std::to_string(i)),
                expected);
      EXPECT_EQ(platform::RegReadString(RegHive::kCurrentUser, "Software\\Stress\\Shared",
                                        "w" + std::to_string(id) + "_" + std::to_string(i)),
                std::to_string(expected));
    }
  }
  // Stress holds Writer0 to Writer7 plus Shared, so 9 subkeys.
  EXPECT_EQ(platform::RegSubKeys(RegHive::kCurrentUser, "Software\\Stress").size(),
            static_cast<size_t>(kWriters + 1));
}

}  // namespace
