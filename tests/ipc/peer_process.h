// A started ipc_peer (or any program) with pipes on its stdin and stdout, for tests that
// need real processes on the messaging layer. Lines of stdout are read as JSON events.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ipc_test {

// Path of the built peer program.
std::string PeerPath();

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args, bool quiet_stderr = true);
  // Another program, or a copy of the peer under another name (a process list shows the
  // copy's file name, as "MorvaneStore.exe").
  PeerProcess(const std::string& program, const std::vector<std::string>& args, bool quiet_stderr = true);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void Write(const std::string& line);  // a newline is added
  void CloseInput();
  // Next stdout line that parses as JSON with "event" == event (others are kept in seen()).
  std::optional<nlohmann::json> WaitEvent(const std::string& event,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::vector<nlohmann::json>& seen() const { return seen_; }
  // Raw stdout text read so far (including non-JSON lines such as force_push notes).
  std::string raw() const;
  void Kill();
  // Exit code, or -1 when killed by a signal or the wait timed out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  // stdout is drained by a thread of its own, so a peer that prints a lot never blocks on a
  // full pipe while the test is busy elsewhere.
  void ReadLoop();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
  std::string raw_;
  std::vector<nlohmann::json> seen_;
  std::thread reader_;
};

// The message that the peer's raw-send sends as number `seq` of sender `id`: the two numbers,
// then bytes made from them, so a receiver can tell every message and its sender.
std::string RawMessage(uint64_t id, uint64_t seq, size_t size);

}  // namespace ipc_test
