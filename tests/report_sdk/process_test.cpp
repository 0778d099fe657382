// The report SDK in real processes against the collector: a reporting process killed at
// random moments loses no event accepted before its last transport pass; two processes of
// one application key share the queue (only the first resets rows left running) and lose
// nothing; the debug switch decides the debug log and the application key; a getter that
// throws costs only its own key.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "report_sdk/src/report/storage/request_storage.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "tests/report_sdk/collector_fixture.h"
#include "tests/support/machine_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProcessKey = "PROCESSKEY000001";

// A child with its standard input and output on pipes.
class ChildProcess {
 public:
  bool Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  ~ChildProcess() {
    Kill();
    CloseInput();
    if (stdout_ >= 0) ::close(stdout_);
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }
  int Wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// The collector's whole record is read at every look: look every 20 ms.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return report_test::WaitFor(pred, limit, 20ms);
}

class ProcessTest : public report_test::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    ASSERT_EQ(platform::CreateDirectories(folder_), 0u);
    ASSERT_TRUE(collector_->Start());
  }

  std::vector<std::string> Child(const std::string& round, std::vector<std::string> extra) {
    std::vector<std::string> argv = {testing_support::BinaryDir() + "/tests/report_sdk/report_sdk_child",
                                     "--db", folder_, "--key", kProcessKey, "--round", round,
                                     "--pass-ms", "50", "--load-ms", "50", "--uninit-ms", "500"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // (round, n) -> how often it arrived.
  std::map<std::pair<std::string, int64_t>, int> Arrived() {
    std::map<std::pair<std::string, int64_t>, int> out;
    for (auto& l : collector_->Lines()) {
      if (!l.contains("params")) continue;
      const auto& p = l["params"];
      if (!p.contains("round") || !p.contains("n")) continue;
      out[{p["round"].get<std::string>(), std::stoll(p["n"].get<std::string>())}]++;
    }
    return out;
  }
  std::string DbFile() const { return platform::HostPath(Tolvex::RequestStorage::DbFilePath(folder_, kProcessKey)); }
  // Rows as another process (a dead one) left them, with "round" and "n" in their content.
  void InsertRows(const std::string& round, int count, int running) {
    SQLite::Database db(DbFile(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.setBusyTimeout(5000);
    db.exec(
        "CREATE TABLE IF NOT EXISTS tolvex_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
        "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time "
        "INTEGER,running INTEGER)");
    for (int n = 0; n < count; ++n) {
      std::string content = R"({"event_time":"1765432109876","log_id":")" + round + std::to_string(n) +
                            R"(","n":")" + std::to_string(n) + R"(","round":")" + round + R"("})";
      SQLite::Statement st(db,
                           "INSERT INTO tolvex_events (event_code, priority, report_count, event_time, "
                           "event_content, last_upload_failed_time, running) VALUES ('old_event', 0, 1, "
                           "1765432109876, ?, 0, ?)");
      st.bind(1, content.data(), static_cast<int>(content.size()));
      st.bind(2, running);
      st.exec();
    }
  }
  // Running flags of the rows of one round ("": every row).
  std::vector<int> RunningOf(const std::string& round) {
    SQLite::Database db(DbFile(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT running FROM tolvex_events WHERE CAST(event_content AS TEXT) LIKE ? ORDER BY id");
    q.bind(1, round.empty() ? std::string("%") : "%\"round\":\"" + round + "\"%");
    std::vector<int> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt());
    return out;
  }

  const std::string folder_ = "C:\\ProgramData\\Morvane\\db";
};

TEST_F(ProcessTest, KillsAtRandomMomentsLoseNothingAcceptedBeforeTheLastPass) {
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> run_ms(150, 900);
  std::map<std::string, int64_t> safe;  // round -> every n below this was committed before the kill
  for (int round = 0; round < 20; ++round) {
    const std::string r = "k" + std::to_string(round);
    const std::string journal = dir_ + "/journal-" + r;
    ChildProcess child;
    ASSERT_TRUE(child.Start(Child(r, {"--events", "-1", "--interval-us", "4000", "--journal", journal})));
    ASSERT_EQ(child.ReadLine(), "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(rng)));
    child.Kill();
    std::ifstream in(journal);
    std::string tag;
    int64_t n = 0;
    while (in >> tag >> n) safe[r] = std::max(safe[r], n);
  }
  int64_t required = 0;
  for (auto& [r, n] : safe) required += n;
  ASSERT_GT(required, 0) << "seed " << seed;

  // One more run, with nothing to report, sends what the killed ones left.
  ChildProcess last;
  ASSERT_TRUE(last.Start(Child("final", {"--events", "0", "--wait-stdin"})));
  ASSERT_EQ(last.ReadLine(), "ready");
  auto missing = [&] {
    auto arrived = Arrived();
    std::vector<std::string> out;
    for (auto& [r, n] : safe)
      for (int64_t i = 0; i < n; ++i)
        if (!arrived.count({r, i})) out.push_back(r + "/" + std::to_string(i));
    return out;
  };
  EXPECT_TRUE(WaitFor([&] { return missing().empty(); }, 180s))
      << missing().size() << " of " << required << " lost, first " << missing().front() << ", seed " << seed;
  last.CloseInput();
  EXPECT_EQ(last.ReadLine(), "reported 0");
  EXPECT_EQ(last.ReadLine(), "done");
  EXPECT_EQ(last.Wait(), 0);
  int duplicates = 0;
  for (auto& [id, count] : Arrived()) duplicates += count - 1;
  RecordProperty("required", std::to_string(required));
  RecordProperty("duplicates", std::to_string(duplicates));
  std::printf("killed 20 times (seed %u): %lld events required, all arrived, %d arrived twice or more\n", seed,
              static_cast<long long>(required), duplicates);
}

// Events reported after the transport stopped are kept in the queue, and the next run sends
// them, each once.
TEST_F(ProcessTest, EventsReportedAfterTheStopGoOutWithTheNextRun) {
  {
    ChildProcess first;
    ASSERT_TRUE(first.Start(Child("late", {"--events", "0", "--late-events", "3"})));
    EXPECT_EQ(first.ReadLine(), "ready");
    EXPECT_EQ(first.ReadLine(), "reported 0");
    EXPECT_EQ(first.ReadLine(), "done");
    EXPECT_EQ(first.ReadLine(), "late 3");
    EXPECT_EQ(first.Wait(), 0);
  }
  EXPECT_EQ(RunningOf("late"), (std::vector<int>{0, 0, 0}));
  auto late = [&] {
    std::map<int64_t, int> out;
    for (auto& l : collector_->Lines())
      if (l.value("event_code", "") == "late_event" && l["params"].value("round", "") == "late")
        out[std::stoll(l["params"]["n"].get<std::string>())]++;
    return out;
  };
  EXPECT_TRUE(late().empty());

  ChildProcess next;
  ASSERT_TRUE(next.Start(Child("next", {"--events", "0", "--wait-stdin"})));
  ASSERT_EQ(next.ReadLine(), "ready");
  EXPECT_TRUE(WaitFor([&] { return late().size() == 3; }, 60s)) << late().size();
  next.CloseInput();
  EXPECT_EQ(next.ReadLine(), "reported 0");
  EXPECT_EQ(next.ReadLine(), "done");
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_EQ(late(), (std::map<int64_t, int>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_TRUE(RunningOf("late").empty());
}

TEST_F(ProcessTest, TwoProcessesOfOneKeyShareTheQueueAndOnlyTheFirstResets) {
  InsertRows("dead", 5, 1);  // left running by a process that died
  ChildProcess a;
  ASSERT_TRUE(a.Start(Child("A", {"--events", "150", "--interval-us", "2000", "--wait-stdin"})));
  ASSERT_EQ(a.ReadLine(), "ready");
  // A found no other holder of the queue: the dead process's rows came back and go out.
  ASSERT_TRUE(WaitFor([&] {
    auto arrived = Arrived();
    for (int n = 0; n < 5; ++n)
      if (!arrived.count({"dead", n})) return false;
    return true;
  }, 60s));

  InsertRows("held", 3, 1);  // rows a running process of the key holds
  ChildProcess b;
  ASSERT_TRUE(b.Start(Child("B", {"--events", "150", "--interval-us", "2000", "--wait-stdin"})));
  ASSERT_EQ(b.ReadLine(), "ready");
  EXPECT_EQ(RunningOf("held"), (std::vector<int>{1, 1, 1}));  // B found A and reset nothing

  auto all_of = [&](const std::string& round, int count) {
    auto arrived = Arrived();
    for (int n = 0; n < count; ++n)
      if (!arrived.count({round, n})) return false;
    return true;
  };
  EXPECT_TRUE(WaitFor([&] { return all_of("A", 150) && all_of("B", 150); }, 120s));
  // Every answer confirmed: only the rows of the other holder are left.
  EXPECT_TRUE(WaitFor([&] { return RunningOf("").size() == 3; }, 60s));
  a.CloseInput();
  b.CloseInput();
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(RunningOf("held"), (std::vector<int>{1, 1, 1}));  // nobody took them meanwhile

  // The next process to find no other holder returns them to the queue.
  ChildProcess c;
  ASSERT_TRUE(c.Start(Child("C", {"--events", "0", "--wait-stdin"})));
  ASSERT_EQ(c.ReadLine(), "ready");
  EXPECT_TRUE(WaitFor([&] { return all_of("held", 3); }, 60s));
  c.CloseInput();
  EXPECT_EQ(c.Wait(), 0);
  int duplicates = 0;
  for (auto& [id, count] : Arrived()) duplicates += count - 1;
  EXPECT_EQ(duplicates, 0);
}

TEST_F(ProcessTest, TheDebugSwitchDecidesTheLogAndTheKey) {
  struct Case {
    const char* round;
    const char* debug;
    const char* log;
    const char* app_key;
    const char* setting;  // "/report/debug_app_key", none when null
  };
  const Case cases[] = {
      {"off", "0", "C:\\debug-off.log", kProcessKey, nullptr},
      {"on", "1", "C:\\debug-on.log", Tolvex::kDefaultDebugAppKey, nullptr},
      {"set", "1", "C:\\debug-set.log", "TVXSETDEBUGKEY02", "TVXSETDEBUGKEY02"},
      {"bad", "1", "C:\\debug-bad.log", Tolvex::kDefaultDebugAppKey, "lower-case key!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.round);
    platform::SetSetting("/report/debug_app_key", c.setting ? nlohmann::json(c.setting) : nlohmann::json());
    const std::string debug_db =
        "tv_" + std::string(c.setting ? c.app_key : Tolvex::kDefaultDebugAppKey) + "_0e.db";
    ChildProcess child;
    ASSERT_TRUE(child.Start(Child(c.round, {"--events", "3", "--debug", c.debug, "--log", c.log,
                                            "--throwing-getter", "--wait-stdin"})));
    ASSERT_EQ(child.ReadLine(), "ready");
    ASSERT_EQ(child.ReadLine(), "reported 3");
    std::vector<nlohmann::json> events;
    ASSERT_TRUE(WaitFor([&] {
      events.clear();
      for (auto& l : collector_->Lines())
        if (l.contains("params") && l["params"].value("round", "") == c.round) events.push_back(l);
      return events.size() >= 3;
    }, 60s));
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 0);
    std::set<std::string> seqs;
    for (auto& e : events) {
      EXPECT_EQ(e["package"]["app_key"], c.app_key);
      EXPECT_FALSE(e["params"].contains("broken"));  // the throwing getter lost only its key
      EXPECT_TRUE(e["params"].contains("pid"));
      seqs.insert(e["params"]["seq"].get<std::string>());
    }
    EXPECT_EQ(seqs, (std::set<std::string>{"0", "1", "2"}));  // a fresh process counts from 0
    std::string log;
    platform::ReadFileBytes(c.log, log);
    if (std::string(c.debug) == "1") {
      EXPECT_NE(log.find("sdk init debug:true, db path:" + folder_), std::string::npos) << log;
      EXPECT_NE(log.find("Request_Succeed, event_code=child_event"), std::string::npos) << log;
      EXPECT_TRUE(platform::PathExists(folder_ + "\\" + debug_db));
    } else {
      EXPECT_FALSE(platform::PathExists(c.log)) << log;
      EXPECT_FALSE(platform::PathExists(folder_ + "\\" + debug_db));
    }
  }
}

}  // namespace
