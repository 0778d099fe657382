/*
 * Runs a Python collector script as a child process so that report SDK tests have a server to send
 * to. MakeKeys runs the script's keygen step in the test folder and copies each entry of the
 * "report" object in the settings.json it writes into the machine's "/report/..." settings. Start
 * launches the script's serve mode with port 0 and waits until the script writes its chosen port
 * to a file; Configure then points the machine's report host, port and resolver override at it.
 * The collector appends JSON lines to events.jsonl, and Lines and WaitEvents reread that file from
 * the start on every call. CollectorTest gives each test a fresh temporary folder and key pair,
 * removes them afterwards, and resets the report session key before and after.
 */
#include "tests/report_sdk/collector_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/machine.h"
#include "report_sdk/src/report/protect/session_key.h"
#include "tests/support/machine_fixture.h"

// Passed to posix_spawn so that each child gets this process's environment.
extern char** environ;

namespace report_test {

namespace {

// A missing or unreadable file yields an empty string, which Start and Lines treat as nothing
// written yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// pred is always tried at least once, even with a zero limit; with limit 100 ms and every 2 ms it
// is tried about 50 times before false is returned.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// For example, "a=b&c" becomes "a%3Db%26c", and "x\r\ny" becomes "x  y"; all other characters pass
// through unchanged.
std::string WireEscaped(const std::string& value) {
  std::string out;
  for (char ch : value) {
    switch (ch) {
      case '\r':
      case '\n': out += ' '; break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string CollectorScript() {
  return testing_support::SourceDir() + "/peers/report_collector/report_collector.py";
}

// argv[0] must be a full path, because posix_spawn does no PATH search. Both pipes are O_CLOEXEC,
// so the child keeps only the copies that are dup2'd onto its stdin and stdout.
int RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text, std::string* stdout_text) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent closes its copies of the child's pipe ends next; otherwise the read loop would
  // never see end of file when the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return -1;
  }
  // Feeding stdin on its own thread while this thread drains stdout stops both sides from blocking
  // when the child fills its output pipe before it has read all its input. The writer closes its
  // end even after a failed write, so the child always sees end of input.
  std::thread writer([&] {
    size_t off = 0;
    while (off < stdin_text.size()) {
      ssize_t n = ::write(in_pipe[1], stdin_text.data() + off, stdin_text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(in_pipe[1]);
  });
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    // A read interrupted by a signal is retried; 0 means the child closed stdout.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (stdout_text) *stdout_text = out;
  // A child killed by a signal reports -1, the same value as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// dir_ is declared first, so it is already set when the three paths below are built from it.
Collector::Collector(std::string dir)
    : dir_(std::move(dir)),
      private_key_(dir_ + "/private.pem"),
      events_(dir_ + "/events.jsonl"),
      control_(dir_ + "/behaviour") {}

// Stops any running server so that no collector process outlives its Collector.
Collector::~Collector() { Stop(); }

bool Collector::MakeKeys() {
  // Keygen writes settings.json into dir_. The parse does not throw, and a malformed file fails
  // the is_object check instead.
  if (RunProgram({"/usr/bin/python3", CollectorScript(), "keygen", "--out", dir_}) != 0) return false;
  auto j = nlohmann::json::parse(ReadAll(dir_ + "/settings.json"), nullptr, false);
  if (!j.is_object() || !j.contains("report")) return false;
  key_settings_ = j["report"];
  for (auto it = key_settings_.begin(); it != key_settings_.end(); ++it)
    platform::SetSetting("/report/" + it.key(), it.value());
  return true;
}

bool Collector::Start(const std::string& behaviour, const std::vector<std::string>& extra) {
  // A port file left over in this folder must not be mistaken for the new server's port.
  std::string port_file = dir_ + "/port";
  ::unlink(port_file.c_str());
  SetBehaviour(behaviour);
  // Port 0 lets the script pick a free port and report it through the port file.
  std::vector<std::string> argv = {"/usr/bin/python3", CollectorScript(), "serve", "--private-key",
                                   private_key_, "--events", events_, "--port", "0",
                                   "--port-file", port_file, "--control", control_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only the child's stdout is discarded; it keeps this process's stderr.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // The port is polled every 20 ms for up to 30 s, and a trailing newline marks the file as fully
  // written. If the child exits first, it is reaped and Start fails. On a timeout pid_ stays set,
  // so Stop can still end the child.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::string p = ReadAll(port_file);
    if (!p.empty() && p.back() == '\n') {
      port_ = std::stoi(p);
      Configure();
      return true;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The resolver override sends kHost to the loopback address, where the collector listens.
void Collector::Configure() const {
  platform::SetSetting("/report/host", kHost);
  platform::SetSetting("/report/port", port_);
  platform::SetSetting(std::string("/resolver/overrides/") + kHost, "127.0.0.1");
  // A whole installer run gives its last uploads up to 20 s at exit instead of 1 s, so that a
  // loaded machine does not leave a run's last events for the next run.
  platform::SetSetting("/report/exit_wait_ms", 20000);
}

// After SIGTERM it blocks until the child is reaped; resetting pid_ makes a second Stop, or the
// destructor, do nothing.
void Collector::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

// Writing a temporary file and renaming it over the control file means the collector never reads a
// half-written behaviour.
void Collector::SetBehaviour(const std::string& behaviour) {
  std::string tmp = control_ + ".tmp";
  std::ofstream(tmp) << behaviour << "\n";
  ::rename(tmp.c_str(), control_.c_str());
}

// Lines that do not parse are skipped, for example a last line that is still being written.
std::vector<nlohmann::json> Collector::Lines() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadAll(events_));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// The whole file is reread every 20 ms, keeping only lines with "event_code". At the limit it
// returns what it has, which may be fewer than n, so callers must check the size.
std::vector<nlohmann::json> Collector::WaitEvents(size_t n, std::chrono::seconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  std::vector<nlohmann::json> events;
  for (;;) {
    events.clear();
    for (auto& l : Lines())
      if (l.contains("event_code")) events.push_back(l);
    if (events.size() >= n || std::chrono::steady_clock::now() >= until) return events;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// mkdtemp replaces the XXXXXX with a unique suffix and creates the folder.
void CollectorTest::SetUp() {
  char tmpl[] = "/tmp/report-collector-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  collector_ = std::make_unique<Collector>(dir_);
  ASSERT_TRUE(collector_->MakeKeys());
  Tolvex::testing::ResetReportSessionKey();
}

void CollectorTest::TearDown() {
  // The collector is destroyed first, so its server stops before its folder is removed; the
  // error_code overload keeps remove_all from throwing.
  collector_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  Tolvex::testing::ResetReportSessionKey();
}

}  // namespace report_test
