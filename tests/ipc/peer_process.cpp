/*
 * Starts a child program with pipes on its stdin and stdout, and lets tests write command lines to
 * it. A reader thread collects the child's stdout into raw text and a queue of lines, which
 * WaitEvent parses as JSON. mu_ and cv_ guard the queue, the raw text and the end-of-file flag
 * that both threads share. The destructor closes stdin, waits up to ten seconds, kills the child
 * if it is still running, and only then joins the reader.
 */
#include "tests/ipc/peer_process.h"

#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/machine_fixture.h"

extern char** environ;

namespace ipc_test {

std::string PeerPath() { return testing_support::BinaryDir() + "/peers/ipc_peer/ipc_peer"; }

PeerProcess::PeerProcess(const std::vector<std::string>& args, bool quiet_stderr)
    : PeerProcess(PeerPath(), args, quiet_stderr) {}

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args, bool quiet_stderr) {
  int in[2], out[2];
  // O_CLOEXEC keeps these pipe ends out of this and later children. The dup2 actions still hand
  // the child its stdin and stdout, because dup2 clears that flag on the new descriptor.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_text, so argv_text must live until posix_spawn returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (quiet_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // On failure pid_ is set to -1, so started() is false and no reader thread is started.
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends were closed just above. Once the child exits, the read end then sees end of
  // file, which ends ReadLoop.
  in_ = in[1];
  out_ = out[0];
  if (pid_ > 0) reader_ = std::thread([this] { ReadLoop(); });
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    CloseInput();
    // Wait gives -1 both on a time-out and on death by signal. pid_ is still positive only after a
    // time-out, so Kill runs only then.
    if (Wait(std::chrono::seconds(10)) == -1 && pid_ > 0) Kill();
  }
  if (in_ >= 0) ::close(in_);
  if (reader_.joinable()) reader_.join();  // the peer is gone, so its pipe is at its end
  if (out_ >= 0) ::close(out_);
}

void PeerProcess::Write(const std::string& line) {
  std::string l = line + "\n";
  // Write failures are ignored, and after CloseInput nothing is written.
  if (in_ >= 0) (void)!::write(in_, l.data(), l.size());
}

void PeerProcess::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// raw_ keeps every byte read. partial carries an unfinished line across reads, so reads "a\nb"
// then "c\n" give the lines "a" and "bc". A final line without a newline is never queued.
void PeerProcess::ReadLoop() {
  std::string partial;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    raw_.append(buf, static_cast<size_t>(n));
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::string PeerProcess::raw() const {
  std::lock_guard lk(mu_);
  return raw_;
}

std::optional<nlohmann::json> PeerProcess::WaitEvent(const std::string& event, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    // The wait ends on a new line, on end of file or at the deadline. Lines already queued are
    // still handed out after end of file.
    cv_.wait_until(lk, deadline, [&] { return !lines_.empty() || eof_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Every line is consumed, including non-objects and events of other names, so a later
    // WaitEvent cannot find an event that an earlier call passed over. Only seen_ keeps those
    // events.
    if (j.is_discarded() || !j.is_object()) continue;
    seen_.push_back(j);
    if (j.value("event", "") == event) return j;
  }
}

void PeerProcess::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

// Polls with WNOHANG every 5 ms until the child is reaped or the deadline passes.
int PeerProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The first 8 bytes hold id and the next 8 hold seq, in this machine's byte order. Byte i holds
// the low 8 bits of id*131 + seq*31 + i*7, so for id 1, seq 0, byte 16 is 243. size must be at
// least 16.
std::string RawMessage(uint64_t id, uint64_t seq, size_t size) {
  std::string m(size, '\0');
  std::memcpy(m.data(), &id, 8);
  std::memcpy(m.data() + 8, &seq, 8);
  for (size_t i = 16; i < size; ++i) m[i] = static_cast<char>(id * 131 + seq * 31 + i * 7);
  return m;
}

}  // namespace ipc_test
