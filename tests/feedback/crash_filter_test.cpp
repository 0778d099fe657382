// The crash filter inside the built installer: a fault on a worker thread and one inside
// the allocator are each reported twice as "installer_crash" with the crash site's module and
// offsets, logged, and the process ends killed by its signal. With the collector down the
// events wait in the queue and go out with the next run. The helper's stack walk is also
// looked at alone, on a small program with the same filter: it sees the frames below the
// crash site on every crash, and it does not trace a process that has not allowed it.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "platform/core/machine.h"
#include "platform/process/process.h"
#include "platform/core/paths.h"
#include "src/common/crash_filter/crash_filter.h"
#include "tests/integration/installer_run.h"
#include "tests/support/backend_peer.h"
#include "tests/support/wait.h"
#include "tests/report_sdk/collector_fixture.h"

extern char** environ;

namespace {

// Runs the installer; its raw wait status (-1 when it could not be started).
int RunForStatus(const std::string& windows_path) {
  const std::string host = platform::HostPath(windows_path);
  char* argv[] = {const_cast<char*>(host.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

// The function of `program` (the installer by default) that holds `offset` (its address in
// the program's file). The program's symbol table is read once.
std::string FunctionAt(uint64_t offset, const std::string& program = integration::BuiltInstaller()) {
  struct Symbol {
    unsigned long long start, size;
    std::string name;
  };
  static std::map<std::string, std::vector<Symbol>> tables;
  auto [at, added] = tables.try_emplace(program);
  if (added) {
    FILE* nm = ::popen(("nm -C --defined-only -S '" + program + "'").c_str(), "r");
    if (!nm) return "";
    char line[4096];
    while (std::fgets(line, sizeof line, nm)) {
      unsigned long long start = 0, size = 0;
      char kind = 0;
      int name_at = 0;
      if (std::sscanf(line, "%llx %llx %c %n", &start, &size, &kind, &name_at) < 3) continue;
      if (kind == 't' || kind == 'T') at->second.push_back({start, size, line + name_at});
    }
    ::pclose(nm);
  }
  for (const Symbol& symbol : at->second)
    if (offset >= symbol.start && offset < symbol.start + symbol.size) return symbol.name;
  return "";
}

// The crash report's own keys of an event's parameters (the report SDK adds its keys), their
// values as the SDK's percent-encoding carried them.
nlohmann::json OwnKeys(const nlohmann::json& params) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : params.items()) {
    if (key != "code" && key != "type" && key != "extra_code" && key.rfind("detail_code_", 0) != 0) continue;
    const std::string text = value.get<std::string>();
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    out[key] = std::string(decoded, static_cast<size_t>(length));
    curl_free(decoded);
  }
  return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedInstaller = true;
#else
constexpr bool kSanitizedInstaller = false;
#endif

class CrashFilterTest : public report_test::CollectorTest {
 protected:
  void SetUp() override {
    // The crashes are made on purpose; a sanitizer built into the installer reports them first.
    if (kSanitizedInstaller) GTEST_SKIP() << "the installer is built with a sanitizer";
    CollectorTest::SetUp();
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // no core files from the crashes
    exe_ = integration::StampInstaller(R"({"app_id":"com.game","channel_id":4242,"install_mode":2})");
    ASSERT_FALSE(exe_.empty());
  }
  std::vector<nlohmann::json> CrashEvents(size_t n) {
    std::vector<nlohmann::json> out;
    report_test::WaitFor(
        [&] {
          out.clear();
          for (auto& e : collector_->Lines())
            if (e.value("event_code", "") == "installer_crash") out.push_back(OwnKeys(e["params"]));
          return out.size() >= n;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    return out;
  }
  // Checks the pair of reports; the crash site's module and offset.
  std::pair<std::string, uint64_t> CheckReports(const std::vector<nlohmann::json>& events, uint32_t code) {
    EXPECT_EQ(events.size(), 2u);
    if (events.size() != 2) return {};
    const nlohmann::json first = events[0]["type"] == "0" ? events[0] : events[1];
    const nlohmann::json second = events[0]["type"] == "0" ? events[1] : events[0];
    EXPECT_EQ(first, nlohmann::json({{"code", std::to_string(code)}, {"type", "0"}}));
    EXPECT_EQ(second["type"], "1");
    EXPECT_EQ(second["code"], std::to_string(code));
    std::smatch m;
    const std::string extra = second.value("extra_code", "");
    EXPECT_TRUE(std::regex_match(extra, m, std::regex(R"(([^|]+)\|0x([0-9a-f]+)\|0x([0-9a-f]+))"))) << extra;
    if (m.empty()) return {};
    const uint64_t site = std::stoull(m[3].str(), nullptr, 16) - std::stoull(m[2].str(), nullptr, 16);
    // Detail keys numbered from 0 without gaps; the first is the crash site itself.
    size_t details = 0;
    while (second.contains("detail_code_" + std::to_string(details))) ++details;
    EXPECT_GE(details, 1u);
    EXPECT_LE(details, 8u);
    EXPECT_EQ(second.size(), 3 + details) << second.dump();
    EXPECT_EQ(second.value("detail_code_0", ""), fmt::format("{}|{}", m[1].str(), site));
    return {m[1].str(), site};
  }
  std::vector<std::pair<std::string, uint64_t>> Frames(const nlohmann::json& second) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (size_t i = 0; second.contains("detail_code_" + std::to_string(i)); ++i) {
      const std::string text = second["detail_code_" + std::to_string(i)];
      const size_t bar = text.rfind('|');
      out.emplace_back(text.substr(0, bar), std::stoull(text.substr(bar + 1)));
    }
    return out;
  }
  std::string exe_;
};

TEST_F(CrashFilterTest, ANullPointerOnAWorkerThreadIsReportedAtItsSite) {
  ASSERT_TRUE(collector_->Start());
  platform::SetFact("/test/crash", "worker_null");
  const int status = RunForStatus(exe_);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  const auto events = CrashEvents(2);
  const auto [module, site] = CheckReports(events, kExceptionAccessViolation);
  EXPECT_EQ(module, "MorvaneInstaller.exe");
  EXPECT_NE(FunctionAt(site).find("RunCrashTestSwitch"), std::string::npos) << FunctionAt(site);

  const std::string log = integration::ReadInstallLog();
  std::string missing;
  EXPECT_TRUE(integration::InOrder(log,
                                   {"[operator ()]: Crash detected! Code: 0xC0000005, Address: 0x",
                                    "[operator ()]: Module: MorvaneInstaller.exe Base: 0x", "[operator ()]: frames ",
                                    "[operator ()]: [0] MorvaneInstaller.exe 0x"},
                                   &missing))
      << missing << "\n" << log;
}

// A worker thread that recurses until its stack runs out: its own alternate stack lets the
// handler run, and the report carries the stack-overflow code at the recursion's site.
TEST_F(CrashFilterTest, AStackOverflowOnAWorkerThreadIsReportedAsAStackOverflow) {
  ASSERT_TRUE(collector_->Start());
  platform::SetFact("/test/crash", "worker_overflow");
  const int status = RunForStatus(exe_);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  const auto events = CrashEvents(2);
  const auto [module, site] = CheckReports(events, kExceptionStackOverflow);
  EXPECT_EQ(module, "MorvaneInstaller.exe");
  EXPECT_NE(FunctionAt(site).find("Recurse"), std::string::npos) << FunctionAt(site);
  EXPECT_FALSE(integration::LogLines(integration::ReadInstallLog(), "Crash detected! Code: 0xC00000FD").empty());
}

TEST_F(CrashFilterTest, AFaultInsideTheAllocatorIsStillReported) {
  ASSERT_TRUE(collector_->Start());
  platform::SetFact("/test/crash", "allocator");
  const int status = RunForStatus(exe_);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  const auto events = CrashEvents(2);
  const auto [module, site] = CheckReports(events, kExceptionFatalAppExit);
  EXPECT_EQ(module.rfind("libc.so", 0), 0u) << module;
  // Up the stack from the allocator: the switch's own code, and nothing of the handler.
  const nlohmann::json second = events[0]["type"] == "1" ? events[0] : events[1];
  bool reached_switch = false;
  for (const auto& [name, offset] : Frames(second)) {
    if (name != "MorvaneInstaller.exe") continue;
    const std::string function = FunctionAt(offset);
    EXPECT_EQ(function.find("CrashHandler"), std::string::npos) << function;
    reached_switch |= function.find("RunCrashTestSwitch") != std::string::npos;
  }
  EXPECT_TRUE(reached_switch) << second.dump();
  EXPECT_FALSE(integration::LogLines(integration::ReadInstallLog(), "Crash detected! Code: 0x40000015").empty());
}

TEST_F(CrashFilterTest, WithTheCollectorDownTheReportsGoOutWithTheNextRun) {
  ASSERT_TRUE(collector_->Start());
  collector_->Stop();  // its port refuses connections
  platform::SetFact("/test/crash", "worker_null");
  ASSERT_TRUE(WIFSIGNALED(RunForStatus(exe_)));

  // The next run lives past the report queue's first load (about 5 s after its start): the
  // back end holds its component-list request for a while.
  platform::SetFact("/test/crash", nullptr);
  testing_support::BackendPeer backend(dir_ + "/backend");
  ASSERT_TRUE(backend.ok());
  backend.Configure();
  backend.SetFault({{"endpoint", "client_update"}, {"kind", "stall"}, {"seconds", 8}, {"count", 1}});
  ASSERT_TRUE(collector_->Start());
  const int status = RunForStatus(exe_);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  CheckReports(CrashEvents(2), kExceptionAccessViolation);
}

TEST(CrashArguments, OnlyACompleteReportIsAccepted) {
  EXPECT_FALSE(ParseCrashArguments({}).has_value());
  EXPECT_FALSE(ParseCrashArguments({"1", "2", "3"}).has_value());
  EXPECT_FALSE(ParseCrashArguments({"1", "2", "x", "4"}).has_value());
  EXPECT_FALSE(ParseCrashArguments({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}).has_value());
  const auto facts = ParseCrashArguments({"10", "11", "3221225477", "4096", "4097"});
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->code, kExceptionAccessViolation);
  EXPECT_EQ(facts->frames, std::vector<uint64_t>{4097});
}

TEST(CrashParams, AnAddressOutsideEveryModuleIsUnknownWithItsPlainAddress) {
  CrashFacts facts;
  facts.pid = platform::CurrentProcessId();
  facts.code = kExceptionAccessViolation;
  facts.address = 0x10;
  facts.frames = {0x10, 0x20};
  const auto params = SecondCrashParams(facts);
  const morvane_report::ReportParams expected = {{"code", "3221225477"},     {"type", "1"},
                                                 {"extra_code", "Unknown|0x0|0x10"}, {"detail_code_0", "Unknown|16"},
                                                 {"detail_code_1", "Unknown|32"}};
  EXPECT_EQ(params, expected);
}

}  // namespace

namespace {

// The helper's stack walk on the probe program: each run's frames as "module|offset" lines
// that the helper wrote.
class CrashWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizedInstaller) GTEST_SKIP() << "the probe is built with a sanitizer";
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    char pattern[] = "/tmp/crash_walk_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    out_ = dir_ + "/frames";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Starts the probe with `args`; `permission_fd`, when not -1, becomes the child's
  // kCrashPermissionFd.
  pid_t Start(const std::vector<std::string>& args, int permission_fd = -1) {
    std::vector<std::string> env_text = {"MORVANE_CRASH_WALK_OUT=" + out_};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_text = {CRASH_WALK_PROBE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (permission_fd >= 0) posix_spawn_file_actions_adddup2(&actions, permission_fd, kCrashPermissionFd);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  std::vector<std::pair<std::string, uint64_t>> Frames() {
    std::vector<std::pair<std::string, uint64_t>> out;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      const size_t bar = line.rfind('|');
      if (bar == std::string::npos) continue;
      out.emplace_back(line.substr(0, bar), std::stoull(line.substr(bar + 1)));
    }
    return out;
  }
  std::string dir_;
  std::string out_;
};

// Where tracing is limited to ancestors, a helper that attached before the crashed process
// named it as its tracer got the crash site alone; so every crash of a loop is looked at.
TEST_F(CrashWalkTest, EveryCrashOfALoopIsWalkedBelowItsSite) {
  const std::string probe = platform::FileName(CRASH_WALK_PROBE);
  for (int run = 0; run < 20; ++run) {
    std::filesystem::remove(out_);
    const pid_t pid = Start({"crash"});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const auto frames = Frames();
    ASSERT_GE(frames.size(), 3u) << "run " << run;
    std::vector<std::string> functions;
    for (const auto& [module, offset] : frames)
      functions.push_back(module == probe ? FunctionAt(offset, CRASH_WALK_PROBE) : module);
    EXPECT_NE(functions[0].find("CrashWalkSite"), std::string::npos) << "run " << run << ": " << functions[0];
    EXPECT_NE(functions[1].find("CrashWalkMiddle"), std::string::npos) << "run " << run << ": " << functions[1];
    EXPECT_NE(functions[2].find("CrashWalkOuter"), std::string::npos) << "run " << run << ": " << functions[2];
  }
}

// The helper run by hand against a parked process: it walks only once the permission byte
// has come; a pipe that ends without it leaves the report with the site alone.
TEST_F(CrashWalkTest, TheHelperTracesOnlyAfterThePermission) {
  struct Case {
    const char* name;
    bool permitted;
  };
  for (const Case& c : {Case{"permitted", true}, Case{"pipe ends without the byte", false}}) {
    SCOPED_TRACE(c.name);
    const std::string address_file = dir_ + "/address";
    std::filesystem::remove(address_file);
    std::filesystem::remove(out_);
    const pid_t parked = Start({"park", address_file});
    ASSERT_GT(parked, 0);
    std::string address;
    ASSERT_TRUE(testing_support::WaitFor([&] {
      std::ifstream in(address_file);
      return static_cast<bool>(std::getline(in, address)) && in.good();
    }));
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const std::string id = std::to_string(parked);
    const pid_t helper = Start({kCrashReportOption, id, id, std::to_string(kExceptionAccessViolation), address},
                               pipe_fds[0]);
    ::close(pipe_fds[0]);
    ASSERT_GT(helper, 0);
    if (c.permitted) {
      const char byte = 1;
      EXPECT_EQ(::write(pipe_fds[1], &byte, 1), 1);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::kill(parked, SIGKILL);
    ::waitpid(parked, &status, 0);

    const auto frames = Frames();
    ASSERT_FALSE(frames.empty());
    if (c.permitted) {
      ASSERT_GE(frames.size(), 2u);
      EXPECT_NE(FunctionAt(frames[0].second, CRASH_WALK_PROBE).find("ParkCaller"), std::string::npos);
    } else {
      EXPECT_EQ(frames.size(), 1u);
    }
  }
}

}  // namespace
