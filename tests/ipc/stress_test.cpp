// The messaging layer under kills and slow receivers: the ipc_stress program runs senders and
// receivers in processes of their own, kills one every 0.3 to 1.5 s and starts it again, and
// counts what must never happen. Each run is bounded in time (shorter in sanitizer builds,
// where every process runs several times slower).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/machine_fixture.h"

extern char** environ;

namespace {

using json = nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kSeconds = "4";
#else
constexpr const char* kSeconds = "12";
#endif

// Runs the stress program with `args` and returns its last line, parsed.
json RunStress(std::vector<std::string> args) {
  std::string exe = testing_support::BinaryDir() + "/peers/ipc_stress/ipc_stress";
  args.insert(args.begin(), {exe, "run", "--seconds", kSeconds});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  size_t start = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  return json::parse(text.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
}

class StressTest : public testing_support::MachineTest {};

TEST_F(StressTest, KillsAndStallsNeverCorruptLoseDuplicateReorderOrLeaveAnythingBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"channel messages", {}}, {"packets through the whole layer", {"--layer"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json s = RunStress(c.args);
    ASSERT_TRUE(s.is_object()) << s.dump();
    ASSERT_EQ(s.value("event", ""), "summary") << s.dump();
    for (const char* count : {"corrupted", "lost", "duplicated", "reordered", "leaked_chunks", "leftover_objects"})
      EXPECT_EQ(s[count], 0) << count << ": " << s.dump();
    // The run did what it is for: processes were killed and messages checked.
    EXPECT_GT(s["kills"].get<int>(), 0);
    EXPECT_GT(s["messages_received"].get<int>(), 0);
  }
}

}  // namespace
