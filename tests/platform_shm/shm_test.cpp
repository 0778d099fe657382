// Named shared memory, semaphores, short-held mutexes and held names, with real processes:
// the test binary re-executes itself in a helper mode (SHM_TEST_HELPER) to hold objects in
// another process and to die with them held.
#include "platform/shm/shm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/machine.h"
#include "platform/mutex/held_mutex.h"
#include "tests/support/machine_fixture.h"

extern char** environ;

namespace {

// Helper mode, run before main: "<cmd> <name> [arg]". Prints "ready" once the object is held,
// then waits to be killed (or, for post, exits).
struct HelperMode {
  // Runs during static initialization, before main, because `helper_mode` is a namespace-scope
  // object. Without SHM_TEST_HELPER it returns at once and the binary runs its tests. In helper
  // mode it never returns: each branch ends in `_exit`, `exit`, `quick_exit` or the pause loop
  // below. Exit status 2 means opening or taking the object failed, 3 a failed wait or post, and 4
  // an unknown command.
  HelperMode() {
    const char* cmd = std::getenv("SHM_TEST_HELPER");
    if (!cmd) return;
    std::string c = cmd;
    // `Helper` always sets SHM_TEST_NAME and SHM_TEST_ARG along with SHM_TEST_HELPER, so both are
    // present whenever this branch runs.
    std::string name = std::getenv("SHM_TEST_NAME");
    const char* arg = std::getenv("SHM_TEST_ARG");
    if (c == "hold-shm") {
      // The object is a function-local static so that it outlives this constructor and stays held
      // while the process pauses. The same holds for every static object in the branches below.
      static platform::SharedMemory mem;
      if (mem.Open(name, std::strtoul(arg, nullptr, 10)) != platform::kShmOk) _exit(2);
      // Fills the whole object with the byte 0x5A. The parent reads it back at offset 100 to tell
      // that it opened this same object and not a new, zeroed one.
      std::memset(mem.data(), 0x5A, mem.size());
    } else if (c == "lock-mutex") {
      static platform::NamedMutex m;
      if (m.Open(name) != platform::kShmOk || m.Lock() != platform::kWaitObject0) _exit(2);
    } else if (c == "take-mark") {
      static platform::SharedMemory mem;
      if (mem.Open(name, 64) != platform::kShmOk || !mem.TryTakeMark(std::strtoul(arg, nullptr, 10))) _exit(2);
    } else if (c == "lock-table") {
      static platform::MutexTable table;
      if (table.Open(name, 4) != platform::kShmOk || table.Lock(std::strtoul(arg, nullptr, 10)) != platform::kWaitObject0)
        _exit(2);
    } else if (c == "hold-until-go") {
      // Holds a memory object and a held mutex of the name until "<name>.go" is posted, then
      // ends normally through `arg` ("exit" or "quick_exit").
      static platform::SharedMemory mem;
      static platform::HeldMutex held;
      static platform::NamedSemaphore go;
      // `Create` must return either 0 or 183, and any other result ends the helper with status 2.
      // When the parent already holds the name, the helper still goes on.
      uint32_t created = held.Create(name);
      if (mem.Open(name, 4096) != platform::kShmOk || (created != 0 && created != 183) ||
          go.Open(name + ".go") != platform::kShmOk)
        _exit(2);
      // Writes 7 at offset 0. The parent checks this byte after the helper has ended, to prove
      // that the object it holds is the one the helper wrote.
      static_cast<char*>(mem.data())[0] = 7;
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
      if (go.Wait(-1) != platform::kWaitObject0) _exit(3);
      // `std::quick_exit` runs no destructors of static objects, while `std::exit` does. Running
      // both ways lets the test require that these objects are released even without their
      // destructors.
      if (std::string(arg) == "quick_exit") std::quick_exit(0);
      std::exit(0);
    } else if (c == "post-sem") {
      // This object is not static, because the branch ends with `_exit` and never reaches the
      // shared "ready" and pause path.
      platform::NamedSemaphore s;
      if (s.Open(name) != platform::kShmOk) _exit(2);
      ::usleep(100 * 1000);
      // The delay usually lets the parent block in `Wait` before the post arrives. The count is
      // kept either way, so the test passes in both orders. Exit 0 tells the parent that `Post`
      // returned true.
      _exit(s.Post(std::strtoul(arg, nullptr, 10)) ? 0 : 3);
    } else {
      _exit(4);
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // `pause` returns only after a caught signal, so the loop keeps the process and its held
    // objects alive until the parent's SIGKILL.
    for (;;) ::pause();
  }
} helper_mode;

// Spawns this same executable in helper mode and reads the helper's stdout through a pipe. The
// destructor kills and reaps the child, so no helper outlives its test.
class Helper {
 public:
  Helper(const std::string& cmd, const std::string& name, const std::string& arg = "0") {
    int fds[2];
    // Both pipe ends are close-on-exec, so the child keeps only the end that is dup'ed onto its fd
    // 1. Once the child dies, no writer is left and `Ready` sees end of file. If `pipe2` fails,
    // `pid_` and `out_` stay at -1 and `Ready` returns false.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_text;
    // The child inherits the whole environment, and the three helper variables are appended to it.
    // `envp` points into `env_text`, so both must live until `posix_spawn` returns.
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("SHM_TEST_HELPER=" + cmd);
    env_text.push_back("SHM_TEST_NAME=" + name);
    env_text.push_back("SHM_TEST_ARG=" + arg);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // `dup2` gives fd 1 a copy without close-on-exec, so the write end survives the exec as the
    // child's stdout.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Helper() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }
  // Reads until "ready" or the helper's end.
  bool Ready() {
    std::string got;
    char buf[64];
    ssize_t n;
    while (got.find("ready") == std::string::npos && (n = ::read(out_, buf, sizeof buf)) > 0) got.append(buf, n);
    return got.find("ready") != std::string::npos;
  }
  // Reaps the child and returns its exit status. A helper killed by a signal gives -1. When no
  // child is left, `status` stays 0, so the call returns 0.
  int Wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Kills with SIGKILL and then reaps. `Wait` resets `pid_`, so a later `Kill` or the destructor
  // does nothing.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

using ShmTest = testing_support::MachineTest;

// The prefix is matched without regard to case ("global\\" counts). A name without a backslash,
// such as "Globalx", has no prefix and is local. "Local\\" alone leaves an empty name.
TEST(ObjectNameTest, NamespacePrefixes) {
  struct Case {
    const char* full;
    bool global;
    const char* name;
  } cases[] = {
      {"Global\\a", true, "a"},   {"global\\a", true, "a"}, {"Local\\b", false, "b"},
      {"c", false, "c"},          {"Globalx", false, "Globalx"}, {"Local\\", false, ""},
  };
  for (const auto& c : cases) {
    auto n = platform::ParseObjectName(c.full);
    EXPECT_EQ(n.global, c.global) << c.full;
    EXPECT_EQ(n.name, c.name) << c.full;
  }
}

// The size 5000 is reported exactly as asked. A second open that asks for only 100 bytes still
// gets the existing 5000 bytes and sees the 7 written at the last byte.
TEST_F(ShmTest, CreatedZeroFilledAndSharedBetweenHandles) {
  platform::SharedMemory a, b;
  ASSERT_EQ(a.Open("Global\\seg", 5000), platform::kShmOk);
  EXPECT_TRUE(a.created());
  EXPECT_EQ(a.size(), 5000u);
  auto* p = static_cast<unsigned char*>(a.data());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(p[i], 0) << i;
  p[4999] = 7;
  ASSERT_EQ(b.Open("Global\\seg", 100), platform::kShmOk);
  EXPECT_FALSE(b.created());
  EXPECT_EQ(b.size(), 5000u);  // keeps its existing size
  EXPECT_EQ(static_cast<unsigned char*>(b.data())[4999], 7);
  // Another namespace is another object.
  platform::SharedMemory c;
  // "seg" parses as local, as the name cases above show, so it is a different object from
  // "Global\\seg" and is newly created.
  ASSERT_EQ(c.Open("seg", 5000), platform::kShmOk);
  EXPECT_TRUE(c.created());
}

TEST_F(ShmTest, ExistingSmallerObjectIsRefused) {
  platform::SharedMemory a, b;
  ASSERT_EQ(a.Open("Local\\small", 64), platform::kShmOk);
  // Asking for more than an existing object's 64 bytes is refused and leaves the handle invalid.
  // An empty name and a size of zero are refused too.
  EXPECT_EQ(b.Open("Local\\small", 4096), platform::kShmInvalidParameter);
  EXPECT_FALSE(b.valid());
  EXPECT_EQ(b.Open("", 64), platform::kShmInvalidParameter);
  EXPECT_EQ(b.Open("Local\\x", 0), platform::kShmInvalidParameter);
}

// Closing the only handle removes the object. The next open with the same name therefore creates a
// new object at the new size, 256, with its byte 0 back at zero.
TEST_F(ShmTest, LastCloseMakesTheNextOpenNewAndZeroed) {
  {
    platform::SharedMemory a;
    ASSERT_EQ(a.Open("Global\\life", 128), platform::kShmOk);
    static_cast<char*>(a.data())[0] = 1;
  }
  platform::SharedMemory b;
  ASSERT_EQ(b.Open("Global\\life", 256), platform::kShmOk);
  EXPECT_TRUE(b.created());
  EXPECT_EQ(b.size(), 256u);
  EXPECT_EQ(static_cast<char*>(b.data())[0], 0);
}

TEST_F(ShmTest, ObjectLivesWhileAnotherProcessHoldsItAndResetsAfterItsDeath) {
  Helper h("hold-shm", "Global\\held", "4096");
  ASSERT_TRUE(h.Ready());
  {
    platform::SharedMemory a;
    ASSERT_EQ(a.Open("Global\\held", 4096), platform::kShmOk);
    EXPECT_FALSE(a.created());
    EXPECT_EQ(static_cast<unsigned char*>(a.data())[100], 0x5A);
  }
  h.Kill();  // SIGKILL: its file stays behind, stale
  platform::SharedMemory b;
  ASSERT_EQ(b.Open("Global\\held", 4096), platform::kShmOk);
  EXPECT_TRUE(b.created());
  EXPECT_EQ(static_cast<unsigned char*>(b.data())[100], 0);
}

// Checks that the object file is owner-only (0600) and that the Global folder is 0700. It then
// scans descriptors 0 to 1023 through /proc/self/fd, matching link targets that contain
// "shm.mode", and requires exactly one such descriptor, marked close-on-exec.
TEST_F(ShmTest, OwnerOnlyAndCloseOnExec) {
  platform::SharedMemory a;
  ASSERT_EQ(a.Open("Global\\mode", 64), platform::kShmOk);
  struct stat st {};
  ASSERT_EQ(::stat(platform::ObjectHostPath("shm", "Global\\mode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((platform::ObjectsFolder() + "/Global").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Every descriptor of this process that points at the object is close-on-exec.
  int found = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target).find("shm.mode") == std::string::npos) continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(found, 1);
}

TEST_F(ShmTest, SemaphorePostsManyAtOnceAndTimesOut) {
  platform::NamedSemaphore s;
  ASSERT_EQ(s.Open("Global\\sem"), platform::kShmOk);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Wait(50), platform::kWaitTimedOut);
  // The bound is 45 ms rather than 50, which leaves room for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  // One post of 3 adds three counts: three zero-timeout waits succeed and the fourth times out.
  ASSERT_TRUE(s.Post(3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Wait(0), platform::kWaitObject0) << i;
  EXPECT_EQ(s.Wait(0), platform::kWaitTimedOut);

  platform::NamedSemaphore small;
  // Opens with an initial count of 0 and a maximum of 2. After posting 2 the count is full, so
  // posting 1 more fails and the count stays at 2.
  ASSERT_EQ(small.Open("Local\\sem2", 0, 2), platform::kShmOk);
  EXPECT_TRUE(small.Post(2));
  EXPECT_FALSE(small.Post(1));  // over the maximum: nothing added
  EXPECT_EQ(small.Wait(0), platform::kWaitObject0);
  EXPECT_EQ(small.Wait(0), platform::kWaitObject0);
  EXPECT_EQ(small.Wait(0), platform::kWaitTimedOut);
}

TEST_F(ShmTest, SemaphoreWakesAWaiterInAnotherProcess) {
  platform::NamedSemaphore s;
  ASSERT_EQ(s.Open("Global\\xsem"), platform::kShmOk);
  Helper h("post-sem", "Global\\xsem", "2");
  // Each wait gets a bound of 20 seconds, which covers the helper's 100 ms delay on a loaded
  // machine. Both counts come from the helper's single post of 2.
  EXPECT_EQ(s.Wait(20000), platform::kWaitObject0);
  EXPECT_EQ(s.Wait(20000), platform::kWaitObject0);
  EXPECT_EQ(h.Wait(), 0);
}

TEST_F(ShmTest, MutexExcludesTimesOutAndIsRecursive) {
  platform::NamedMutex m;
  // "mtx" has no prefix, so it names the same local object as "Local\\mtx" in the thread below.
  ASSERT_EQ(m.Open("mtx"), platform::kShmOk);
  ASSERT_EQ(m.Lock(), platform::kWaitObject0);
  EXPECT_EQ(m.Lock(0), platform::kWaitObject0);  // recursive, like a Windows mutex
  // A second thread of the same process times out and cannot unlock, so ownership belongs to the
  // locking thread and not to the process.
  std::thread other([] {
    platform::NamedMutex m2;
    ASSERT_EQ(m2.Open("Local\\mtx"), platform::kShmOk);
    EXPECT_EQ(m2.Lock(30), platform::kWaitTimedOut);
    EXPECT_FALSE(m2.Unlock());  // not the owner
  });
  other.join();
  // The mutex was locked twice, so two unlocks succeed and a third fails.
  EXPECT_TRUE(m.Unlock());
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock());
}

TEST_F(ShmTest, MutexOfADeadOwnerIsReportedAbandonedAndTakenOver) {
  platform::NamedMutex m;
  ASSERT_EQ(m.Open("Global\\dead"), platform::kShmOk);
  Helper h("lock-mutex", "Global\\dead");
  ASSERT_TRUE(h.Ready());
  // The live helper holds the mutex, so a 20 ms try times out.
  EXPECT_EQ(m.Lock(20), platform::kWaitTimedOut);
  h.Kill();
  // After the owner dies, the lock succeeds with kWaitAbandoned, and the caller then owns it, as
  // the successful `Unlock` shows.
  EXPECT_EQ(m.Lock(20000), platform::kWaitAbandoned);
  EXPECT_TRUE(m.Unlock());
  EXPECT_EQ(m.Lock(0), platform::kWaitObject0);  // usable again
  EXPECT_TRUE(m.Unlock());
}

TEST_F(ShmTest, LongAndOddNamesMapToDistinctFiles) {
  // Two 400-character names that differ only in their last character. `mb.created()` shows they
  // map to separate objects.
  std::string a(400, 'a'), b(400, 'a');
  b[399] = 'b';
  platform::SharedMemory ma, mb, mc;
  ASSERT_EQ(ma.Open("Global\\" + a, 8), platform::kShmOk);
  ASSERT_EQ(mb.Open("Global\\" + b, 8), platform::kShmOk);
  EXPECT_TRUE(mb.created());
  ASSERT_EQ(mc.Open("Global\\../x/y z", 8), platform::kShmOk);
  // The expected host path shows the name kept inside the Global folder, with its leading dot and
  // its slash written as percent escapes.
  EXPECT_NE(platform::ObjectHostPath("shm", "Global\\../x").find("/Global/shm.%2E.%2Fx"), std::string::npos);
}

TEST_F(ShmTest, MarksHaveOneHolderAndAreFreedByCloseOrDeath) {
  platform::SharedMemory a, b;
  ASSERT_EQ(a.Open("Global\\marks", 64), platform::kShmOk);
  ASSERT_EQ(b.Open("Global\\marks", 64), platform::kShmOk);
  // A mark belongs to one handle. Taking it again through the same handle succeeds, and another
  // handle on the same object is refused. `MarkHeldElsewhere` is true only when someone other than
  // the asking handle holds the mark.
  EXPECT_TRUE(a.TryTakeMark(3));
  EXPECT_TRUE(a.TryTakeMark(3));  // already its own
  EXPECT_FALSE(b.TryTakeMark(3));
  EXPECT_TRUE(b.MarkHeldElsewhere(3));
  EXPECT_FALSE(a.MarkHeldElsewhere(3));
  EXPECT_TRUE(b.TryTakeMark(4));
  a.ReleaseMark(3);
  EXPECT_FALSE(b.MarkHeldElsewhere(3));
  EXPECT_TRUE(a.TryTakeMark(3));
  // Closing `a` gives up every mark it still holds, here mark 3.
  a.Close();
  EXPECT_TRUE(b.TryTakeMark(3));

  Helper h("take-mark", "Global\\marks", "7");
  ASSERT_TRUE(h.Ready());
  EXPECT_TRUE(b.MarkHeldElsewhere(7));
  EXPECT_FALSE(b.TryTakeMark(7));
  // After the holder dies, its mark 7 is free without any release.
  h.Kill();
  EXPECT_FALSE(b.MarkHeldElsewhere(7));
  EXPECT_TRUE(b.TryTakeMark(7));
}

TEST_F(ShmTest, MutexTableEntriesAreSeparateAndADeadOwnersIsAbandoned) {
  platform::MutexTable t;
  ASSERT_EQ(t.Open("Global\\table", 4), platform::kShmOk);
  // Entries are numbered 0 to `count()`-1, so index 4 is out of range and `TryLock(4)` gives
  // kWaitFailed.
  EXPECT_EQ(t.count(), 4u);
  Helper h("lock-table", "Global\\table", "2");
  ASSERT_TRUE(h.Ready());
  // The helper holds entry 2, which does not block entry 1.
  EXPECT_EQ(t.TryLock(2), platform::kWaitTimedOut);
  EXPECT_EQ(t.TryLock(1), platform::kWaitObject0);
  EXPECT_TRUE(t.Unlock(1));
  EXPECT_EQ(t.TryLock(4), platform::kWaitFailed);
  h.Kill();
  // The dead helper's entry reports kWaitAbandoned once. After the unlock, `Lock` succeeds
  // normally.
  EXPECT_EQ(t.TryLock(2), platform::kWaitAbandoned);
  EXPECT_TRUE(t.Unlock(2));
  EXPECT_EQ(t.Lock(2), platform::kWaitObject0);
  EXPECT_TRUE(t.Unlock(2));
}

TEST_F(ShmTest, AbandonedObjectsAreRemovedAndHeldOnesStay) {
  Helper dead("hold-shm", "Global\\orphan", "8192");
  ASSERT_TRUE(dead.Ready());
  dead.Kill();
  platform::SharedMemory held;
  ASSERT_EQ(held.Open("Local\\held", 64), platform::kShmOk);
  std::string orphan = platform::ObjectHostPath("shm", "Global\\orphan");
  struct stat st {};
  ASSERT_EQ(::stat(orphan.c_str(), &st), 0);
  // Removes the file of the object whose only holder was killed, and keeps the file of an object
  // this process still holds open.
  platform::RemoveAbandonedObjects();
  EXPECT_NE(::stat(orphan.c_str(), &st), 0);
  EXPECT_EQ(::stat(platform::ObjectHostPath("shm", "Local\\held").c_str(), &st), 0);
  // Detaching keeps the memory readable here but lets the last holder's file go.
  static_cast<char*>(held.data())[0] = 9;
  void* still = held.data();
  // The mapping stays readable through `still`, but the handle becomes invalid and, with no other
  // holder, the object's file is gone.
  held.Detach();
  EXPECT_FALSE(held.valid());
  EXPECT_EQ(static_cast<char*>(still)[0], 9);
  EXPECT_NE(::stat(platform::ObjectHostPath("shm", "Local\\held").c_str(), &st), 0);
}

// A process that ends normally lets go of what it still holds, as closing it would: an
// object that another process holds too survives that end, and the end of its last holder
// removes it.
TEST_F(ShmTest, AnObjectGoesWithItsLastHolderWhenAProcessEndsNormally) {
  // Runs the whole scenario once for each normal way of ending the helper. Each pass uses its own
  // name, so the passes do not share objects.
  for (const char* how : {"exit", "quick_exit"}) {
    SCOPED_TRACE(how);
    const std::string name = std::string("Global\\ends.") + how;
    const std::string memory = platform::ObjectHostPath("shm", name);
    std::string mutex;
    // `NamedObjectPath` fills in the host path of the name's mutex and returns 0.
    ASSERT_EQ(platform::NamedObjectPath(name, "mutex", &mutex), 0u);
    struct stat st {};
    platform::NamedSemaphore go;
    // The "<name>.go" semaphore starts at zero. The helper blocks on it after printing "ready" and
    // ends only after the post below.
    ASSERT_EQ(go.Open(name + ".go"), platform::kShmOk);
    {
      // Held here as well: the helper's end is the first close.
      platform::SharedMemory mine;
      platform::HeldMutex mine_mutex;
      ASSERT_EQ(mine.Open(name, 4096), platform::kShmOk);
      // The parent creates the held mutex first, so the helper's later `Create` takes the branch
      // where the result is not 0.
      ASSERT_EQ(mine_mutex.Create(name), 0u);
      Helper h("hold-until-go", name, how);
      ASSERT_TRUE(h.Ready());
      ASSERT_TRUE(go.Post(1));
      // An exit status of 0 means the helper took neither of its `_exit(2)` or `_exit(3)` paths
      // before ending through `how`.
      EXPECT_EQ(h.Wait(), 0);
      EXPECT_EQ(::stat(memory.c_str(), &st), 0);
      EXPECT_EQ(::stat(mutex.c_str(), &st), 0);
      EXPECT_EQ(static_cast<char*>(mine.data())[0], 7);  // the same object, not a new one
      platform::HeldMutex probe;
      // `Open` returns 0 only while the held mutex still exists, which shows the helper's end did
      // not remove it.
      EXPECT_EQ(probe.Open(name), 0u);
    }
    // Leaving the block closes the parent's handles, the last ones held, so both files are
    // removed.
    EXPECT_NE(::stat(memory.c_str(), &st), 0);
    EXPECT_NE(::stat(mutex.c_str(), &st), 0);
    {
      // Closed here first: the helper's end is the last close.
      Helper h("hold-until-go", name, how);
      ASSERT_TRUE(h.Ready());
      {
        platform::SharedMemory mine;
        ASSERT_EQ(mine.Open(name, 4096), platform::kShmOk);
        EXPECT_FALSE(mine.created());
        platform::HeldMutex mine_mutex;
        // The helper created both objects, so this open finds the existing mutex.
        EXPECT_EQ(mine_mutex.Open(name), 0u);
      }
      // The parent's handles are closed, but the helper still holds both objects, so both files
      // remain.
      EXPECT_EQ(::stat(memory.c_str(), &st), 0);
      EXPECT_EQ(::stat(mutex.c_str(), &st), 0);
      ASSERT_TRUE(go.Post(1));
      EXPECT_EQ(h.Wait(), 0);
      // The helper's normal end is the last close, and it removes both files.
      EXPECT_NE(::stat(memory.c_str(), &st), 0);
      EXPECT_NE(::stat(mutex.c_str(), &st), 0);
    }
  }
}

}  // namespace
