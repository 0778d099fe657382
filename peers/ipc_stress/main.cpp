// Stress program for the messaging layer: senders and receivers in processes of their own, one
// receiver that stalls now and then (and is dropped for it), messages of 1 B to 1 MiB whose
// every byte can be checked, and a SIGKILL of a random process every so often (it is started
// again). It counts what a receiver must never see: a corrupted message, a message lost
// without the receiver being told it was dropped, a duplicated or a reordered one; then the
// chunks that did not come back and the objects left once every process has gone.
//
//   ipc_stress run [--seconds S] [--layer] [--senders N] [--receivers N]
//                  [--kill-min-ms A] [--kill-max-ms B] [--seed N]
//     The conductor, in the machine of MORVANE_MACHINE_ROOT. Prints progress lines and, last,
//     {"event":"summary","corrupted":..,"lost":..,"duplicated":..,"reordered":..,
//      "leaked_chunks":..,"leftover_objects":..,"messages":..,"kills":..,"drops":..,...}.
//     --layer sends packets with IpcSend to receiving contexts instead of raw channel messages;
//     a receiving context checks them in its handler, so the order is the one handlers run in.
//   ipc_stress role sender|receiver [--layer] [--stall]
//     One process of the run, started by the conductor. It reads commands on stdin ("settle":
//     stop stalling; "stop": a sender stops sending; "final": it sends its last message;
//     "finish IDS": a receiver waits for the last messages of those senders; "chunks": report
//     the chunks not free; end of input: shut down) and reports JSON lines on stdout.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/machine.h"
#include "platform/shm/shm.h"
#include "src/ipc/chunk_storage.h"
#include "src/ipc/ipc.h"
#include "src/ipc/shm_channel.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kChannel = "Stress";
constexpr int32_t kReceiverType = ipc::VovavOdi;
constexpr int32_t kSenderType = ipc::Installer;
constexpr int32_t kStressMsg = 80001;

// Message sizes, with how often each is sent (out of the weights' sum).
struct SizeWeight {
  size_t size;
  int weight;
};
constexpr SizeWeight kSizes[] = {{1, 4},     {17, 4},     {40, 8},     {64, 8},     {65, 8},       {100, 8},
                                 {1000, 6},  {1017, 4},   {3000, 4},   {20000, 3},  {40000, 3},    {70000, 2},
                                 {200000, 1}, {1048576, 1}};

std::mutex g_out_mu;

void Emit(const json& j) {
  std::lock_guard lk(g_out_mu);
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::map<std::string, std::string> Options(int argc, char** argv, int first) {
  std::map<std::string, std::string> o;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    std::string v = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0 ? argv[++i] : "1";
    o[a.substr(2)] = v;
  }
  return o;
}

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// --- The messages ---
//
// A raw message of 32 bytes or more: "IPCS", size (u32), sender (u64), sequence (u64), flags
// (u64: 1 = the sender's last message), then bytes that follow from sender and sequence.
// Shorter messages carry only bytes that follow from their size; they can be checked for
// corruption, not counted. A packet of the layer carries the same in its data:
// {"s": sender (text), "q": sequence, "f": flags, "p": letters that follow from both}.

constexpr size_t kHeader = 32;

void Fill(char* p, size_t n, uint64_t seed) {
  uint64_t v = SplitMix(seed);
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0 && i) v = SplitMix(v);
    p[i] = static_cast<char>(v >> ((i % 8) * 8));
  }
}

uint64_t Seed(uint64_t sender, uint64_t seq) { return SplitMix(sender ^ SplitMix(seq)); }

std::string MakeRaw(uint64_t sender, uint64_t seq, size_t size, uint64_t flags) {
  std::string m(size, '\0');
  if (size < kHeader) {
    Fill(m.data(), size, size);
    return m;
  }
  uint32_t n = static_cast<uint32_t>(size);
  std::memcpy(m.data(), "IPCS", 4);
  std::memcpy(m.data() + 4, &n, 4);
  std::memcpy(m.data() + 8, &sender, 8);
  std::memcpy(m.data() + 16, &seq, 8);
  std::memcpy(m.data() + 24, &flags, 8);
  Fill(m.data() + kHeader, size - kHeader, Seed(sender, seq));
  return m;
}

std::string Letters(uint64_t seed, size_t n) {
  std::string s(n, 'a');
  uint64_t v = SplitMix(seed);
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0 && i) v = SplitMix(v);
    s[i] = static_cast<char>('a' + ((v >> ((i % 8) * 8)) & 0xFF) % 26);
  }
  return s;
}

// What one message told the checker.
struct Seen {
  bool ok = false;     // whole and exact
  bool counted = false;  // carries a sender and a sequence
  uint64_t sender = 0, seq = 0, flags = 0;
  std::string why;
};

Seen CheckRaw(const char* p, size_t n) {
  Seen s;
  if (n < kHeader) {
    std::string want(n, '\0');
    Fill(want.data(), n, n);
    s.ok = std::memcmp(want.data(), p, n) == 0;
    if (!s.ok) s.why = "short message of " + std::to_string(n) + " bytes";
    return s;
  }
  uint32_t size;
  std::memcpy(&size, p + 4, 4);
  if (std::memcmp(p, "IPCS", 4) != 0 || size != n) {
    s.why = "header of a " + std::to_string(n) + "-byte message";
    return s;
  }
  std::memcpy(&s.sender, p + 8, 8);
  std::memcpy(&s.seq, p + 16, 8);
  std::memcpy(&s.flags, p + 24, 8);
  std::string want(n - kHeader, '\0');
  Fill(want.data(), want.size(), Seed(s.sender, s.seq));
  if (std::memcmp(want.data(), p + kHeader, want.size()) != 0) {
    size_t at = 0;
    while (at < want.size() && want[at] == p[kHeader + at]) ++at;
    s.why = "message of " + std::to_string(n) + " bytes wrong from byte " + std::to_string(kHeader + at);
    return s;
  }
  s.ok = s.counted = true;
  return s;
}

Seen CheckPacket(const ipc::IpcPacket& packet) {
  Seen s;
  const json& d = packet.data;
  if (packet.msg_id != kStressMsg) {
    s.ok = true;  // not one of ours
    return s;
  }
  if (!d.is_object() || !d.contains("s") || !d.contains("q") || !d.contains("p") || !d.contains("f") ||
      !d["s"].is_string() || !d["q"].is_number_unsigned() || !d["p"].is_string() || !d["f"].is_number_unsigned()) {
    s.why = "packet data of the wrong shape";
    return s;
  }
  s.sender = std::stoull(d["s"].get<std::string>());
  s.seq = d["q"].get<uint64_t>();
  s.flags = d["f"].get<uint64_t>();
  const std::string& p = d["p"].get_ref<const std::string&>();
  if (p != Letters(Seed(s.sender, s.seq), p.size()) || p.size() != d.value("n", size_t{0})) {
    s.why = "packet text of " + std::to_string(p.size()) + " characters is wrong";
    return s;
  }
  s.ok = s.counted = true;
  return s;
}

size_t PickSize(std::mt19937_64& rng) {
  int total = 0;
  for (const auto& s : kSizes) total += s.weight;
  int pick = static_cast<int>(rng() % static_cast<uint64_t>(total));
  for (const auto& s : kSizes) {
    if (pick < s.weight) return s.size;
    pick -= s.weight;
  }
  return 64;
}

// --- Roles ---

// Commands from the conductor, read on a thread of their own.
class Commands {
 public:
  Commands() {
    reader_ = std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) Push(line);
      Push("");  // end of input
    });
    reader_.detach();
  }
  // Next command, or none within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !lines_.empty(); })) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }

 private:
  void Push(std::string l) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(l));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::thread reader_;
};

int Sender(bool layer) {
  std::random_device rd;
  const uint64_t id = (static_cast<uint64_t>(::getpid()) << 32) ^ (rd() & 0xFFFFFFFFu);
  std::mt19937_64 rng(id);
  std::unique_ptr<ipc::ShmChannel> channel;
  if (layer) {
    ipc::InitIpcOnce(kSenderType);
  } else {
    channel = std::make_unique<ipc::ShmChannel>(kChannel, true);
    if (!channel->ConnectSender()) return 3;
  }
  auto send = [&](uint64_t seq, size_t size, uint64_t flags) {
    if (!layer) {
      std::string m = MakeRaw(id, seq, size, flags);
      return channel->Send(m.data(), m.size());
    }
    json data = {{"s", std::to_string(id)}, {"q", seq}, {"f", flags}, {"n", size}, {"p", Letters(Seed(id, seq), size)}};
    return ipc::IpcSend(ipc::MakeOwnIpcPacket(kReceiverType, kStressMsg, std::move(data), false), true);
  };
  Commands commands;
  Emit({{"event", "ready"}, {"sender", std::to_string(id)}});
  uint64_t seq = 0, sent = 0, failed = 0;
  for (;;) {
    // A burst, then a pause: the receivers keep up, except the one that stalls.
    int burst = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < burst; ++i) {
      size_t size = PickSize(rng);
      if (size < kHeader) {
        std::string m = MakeRaw(0, 0, size, 0);
        if (!layer) channel->Send(m.data(), m.size());
        continue;
      }
      // A send that fails was refused (nobody to take it): its number goes to the next one, so
      // every number a receiver misses was a message reported as sent.
      if (send(seq + 1, size, 0)) {
        ++seq;
        ++sent;
      } else {
        ++failed;
      }
    }
    // The layer parses every packet on one receive task: it is paced more gently.
    auto cmd = commands.Next(std::chrono::milliseconds(4 + rng() % 16));
    if (!cmd) continue;
    if (*cmd == "stop" || cmd->empty()) break;
  }
  Emit({{"event", "stopped"}, {"sender", std::to_string(id)}, {"sent", sent}, {"failed", failed}});
  while (auto cmd = commands.Next(60s)) {
    if (cmd->empty()) break;
    if (*cmd == "final") {
      // The last message, once all traffic has stopped: every receiver connected now must
      // get it, or know that it was dropped.
      bool ok = send(++seq, 200, 1);
      Emit({{"event", "final"}, {"sender", std::to_string(id)}, {"seq", seq}, {"ok", ok}});
    }
  }
  if (layer) ipc::IpcShutdown(false);
  return 0;
}

// Per-receiver bookkeeping of what arrived.
class Checker {
 public:
  // A new message; `drops` is how often this receiver was dropped so far.
  void Message(const Seen& s, uint64_t drops) {
    ++messages_;
    if (!s.ok) {
      Anomaly("corrupted", s.why);
      return;
    }
    if (!s.counted) return;
    auto [it, fresh] = last_.try_emplace(s.sender, Last{s.seq, drops});
    Last& l = it->second;
    if (!fresh) {
      if (s.seq == l.seq) {
        Anomaly("duplicated", "sequence " + std::to_string(s.seq));
      } else if (s.seq < l.seq) {
        Anomaly("reordered", std::to_string(s.seq) + " after " + std::to_string(l.seq));
      } else if (s.seq > l.seq + 1 && l.drops == drops) {
        Anomaly("lost", "before sequence " + std::to_string(s.seq) + " without a drop", s.seq - l.seq - 1);
      }
      if (s.seq > l.seq) l = Last{s.seq, drops};
    }
    if (s.flags & 1) finals_.insert(s.sender);
  }
  // After "finish": senders whose last message did not come although no drop excuses it.
  void Finish(const std::vector<uint64_t>& senders, uint64_t drops_at_settle, uint64_t drops) {
    for (uint64_t s : senders)
      if (!finals_.count(s) && drops == drops_at_settle) Anomaly("lost", "the last message of " + std::to_string(s));
  }
  bool HasFinals(const std::vector<uint64_t>& senders) const {
    for (uint64_t s : senders)
      if (!finals_.count(s)) return false;
    return true;
  }
  uint64_t messages() const { return messages_; }

 private:
  struct Last {
    uint64_t seq;
    uint64_t drops;
  };
  // `count` messages of this kind.
  void Anomaly(const char* kind, const std::string& why, uint64_t count = 1) {
    Emit({{"event", "anomaly"}, {"kind", kind}, {"why", why}, {"count", count}});
  }
  std::map<uint64_t, Last> last_;
  std::set<uint64_t> finals_;
  uint64_t messages_ = 0;
};

std::vector<uint64_t> ParseIds(std::istringstream& in) {
  std::vector<uint64_t> ids;
  std::string id;
  while (in >> id) ids.push_back(std::stoull(id));
  return ids;
}

json ChunksNotFree() {
  // A new receiver takes back what receivers that died still owed, as a process of the product
  // that connects would; then the chunks of writers that died are taken back, as the next
  // sender of that size would.
  ipc::ShmChannel probe(kChannel, true);
  probe.ConnectReceiver();
  probe.Disconnect();
  json out = json::object();
  std::set<size_t> ks;
  for (const auto& s : kSizes)
    if (s.size > ipc::kSlotData) ks.insert(ipc::ChunkSizeFor(s.size));
  ks.insert(ipc::ChunkSizeFor(300));  // the packets of the layer
  for (size_t k = 1024; k <= ipc::ChunkSizeFor(1048576 + 2048); k += 1024) {
    // Packets of the layer come in every size; only storages that exist are looked at.
    if (!ks.count(k) && !std::filesystem::exists(platform::ObjectsFolder() + "/Global/shm.__IPC_SHM____CHUNK_INFO__" + std::to_string(k)))
      continue;
    ipc::ReclaimAbandonedChunks(k);
    int free = ipc::CountFreeChunks(k);
    if (free >= 0 && free != ipc::kChunkCount) out[std::to_string(k)] = ipc::kChunkCount - free;
  }
  return out;
}

int Receiver(bool layer, bool stall) {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  Checker checker;
  std::mutex mu;  // guards checker and the counters below against the command thread
  std::atomic<bool> stalling{stall}, done{false};
  std::atomic<uint64_t> raw_drops{0};
  Commands commands;
  auto stall_now = [&] {
    // Every second or two the stalling receiver stops reading for a while.
    static auto next = Clock::now() + std::chrono::milliseconds(500 + rng() % 1000);
    if (!stalling || Clock::now() < next) return false;
    next = Clock::now() + std::chrono::milliseconds(1000 + rng() % 1000);
    return true;
  };
  auto drops = [&] { return layer ? ipc::IpcContext::Instance().receiver_drops() : raw_drops.load(); };
  std::thread worker;
  std::map<uint64_t, uint64_t> drops_at_read;  // guarded by mu: by the packet's send time
  if (layer) {
    ipc::IpcContext& ctx = ipc::IpcContext::Instance();
    // The handler checks what it is handed, in the order handlers run, against the drops
    // the receive task had counted when it read the packet (a handler may run after the
    // receive task has found a later drop). The receive task is the one that stalls.
    ctx.handlers().Register({kStressMsg, [&](ipc::IpcPacketPtr p) {
                               std::lock_guard lk(mu);
                               auto read = drops_at_read.find(p->send_time_us.value_or(0));
                               uint64_t d = read == drops_at_read.end() ? drops() : read->second;
                               if (read != drops_at_read.end()) drops_at_read.erase(read);
                               checker.Message(CheckPacket(*p), d);
                               return true;
                             }, nullptr});
    ctx.SetPacketObserver([&](const ipc::IpcPacket& p) {
      {
        std::lock_guard lk(mu);
        if (p.msg_id == kStressMsg) drops_at_read[p.send_time_us.value_or(0)] = drops();
      }
      if (stall_now()) std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 600));
    });
    ipc::InitIpcOnce(kReceiverType);
  } else {
    auto channel = std::make_shared<ipc::ShmChannel>(kChannel, true);
    if (!channel->ConnectReceiver()) return 3;
    worker = std::thread([&, channel] {
      std::deque<ipc::RecvBuffer> held;
      while (!done) {
        auto m = channel->Recv(100);
        if (!m) {
          if (channel->dropped()) {
            ++raw_drops;
            channel->ConnectReceiver();
          }
          continue;
        }
        {
          std::lock_guard lk(mu);
          checker.Message(CheckRaw(m->data(), m->size()), raw_drops.load());
        }
        held.push_back(std::move(*m));  // a stalling reader holds what it got
        if (held.size() > 20) held.pop_front();
        if (stall_now()) std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 600));
      }
      channel->Disconnect();
    });
  }
  Emit({{"event", "ready"}});
  uint64_t drops_at_settle = 0;
  while (auto cmd = commands.Next(3600s)) {
    std::istringstream in(*cmd);
    std::string verb;
    in >> verb;
    if (verb.empty()) break;
    if (verb == "settle") {
      stalling = false;
      std::this_thread::sleep_for(1200ms);  // a stall under way ends
      std::lock_guard lk(mu);
      drops_at_settle = drops();
      Emit({{"event", "settled"}});
    } else if (verb == "finish") {
      auto senders = ParseIds(in);
      auto until = Clock::now() + 10s;
      for (;;) {
        {
          std::lock_guard lk(mu);
          if (checker.HasFinals(senders) || Clock::now() > until) {
            checker.Finish(senders, drops_at_settle, drops());
            Emit({{"event", "finished"}, {"messages", checker.messages()}, {"drops", drops()}});
            break;
          }
        }
        std::this_thread::sleep_for(10ms);
      }
    } else if (verb == "chunks") {
      Emit({{"event", "chunks"}, {"not_free", ChunksNotFree()}});
    }
  }
  done = true;
  if (worker.joinable()) worker.join();
  if (layer) ipc::IpcShutdown(false);
  return 0;
}

// --- The conductor ---

class Child {
 public:
  Child(const std::string& role, bool layer, bool stall) : role_(role), stall_(stall) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"/proc/self/exe", "role", role};
    if (layer) args.push_back("--layer");
    if (stall) args.push_back("--stall");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!std::getenv("IPC_STRESS_STDERR")) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] {
      std::string partial;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out_, buf, sizeof buf)) > 0) {
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          json j = json::parse(partial.substr(0, nl), nullptr, false);
          partial.erase(0, nl + 1);
          if (!j.is_object()) continue;  // the transport's own notes (force_push ...)
          std::lock_guard lk(mu_);
          events_.push_back(std::move(j));
          cv_.notify_all();
        }
      }
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    Close();
    Wait();
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }
  const std::string& role() const { return role_; }
  bool stall() const { return stall_; }
  bool alive() const { return pid_ > 0; }
  void Write(const std::string& line) {
    std::string l = line + "\n";
    if (in_ >= 0) (void)!::write(in_, l.data(), l.size());
  }
  void Close() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
  }
  int Wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Waits for the next event named `name`; events read before it stay in events().
  std::optional<json> WaitFor(const std::string& name, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    std::unique_lock lk(mu_);
    size_t scanned = taken_;
    for (;;) {
      for (; scanned < events_.size(); ++scanned)
        if (events_[scanned].value("event", "") == name) {
          taken_ = scanned + 1;
          return events_[scanned];
        }
      if (eof_ || !cv_.wait_until(lk, until, [&] { return events_.size() > scanned || eof_; })) return std::nullopt;
    }
  }
  std::vector<json> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::string role_;
  bool stall_ = false;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
  size_t taken_ = 0;
  bool eof_ = false;
};

int Run(const std::map<std::string, std::string>& o) {
  auto opt = [&](const char* k, int64_t d) { return o.count(k) ? std::stoll(o.at(k)) : d; };
  const bool layer = o.count("layer") > 0;
  const int64_t seconds = opt("seconds", 10);
  const int senders = static_cast<int>(opt("senders", 4)), receivers = static_cast<int>(opt("receivers", 4));
  const int64_t kill_min = opt("kill-min-ms", 300), kill_max = opt("kill-max-ms", 1500);
  std::mt19937_64 rng(static_cast<uint64_t>(opt("seed", static_cast<int64_t>(std::random_device{}()))));

  std::vector<std::unique_ptr<Child>> all;     // every process of the run, killed ones too
  std::vector<Child*> live;
  auto start = [&](const std::string& role, bool stall) {
    all.push_back(std::make_unique<Child>(role, layer, stall));
    Child* c = all.back().get();
    if (!c->WaitFor("ready", 30s)) std::fprintf(stderr, "ipc_stress: a %s did not start\n", role.c_str());
    live.push_back(c);
    return c;
  };
  for (int i = 0; i < receivers; ++i) start("receiver", i == 0);
  for (int i = 0; i < senders; ++i) start("sender", false);

  int kills = 0;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto pause = std::chrono::milliseconds(kill_min + static_cast<int64_t>(rng() % static_cast<uint64_t>(kill_max - kill_min + 1)));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - Clock::now()));
    if (Clock::now() >= end) break;
    size_t victim = rng() % live.size();
    Child* c = live[victim];
    live.erase(live.begin() + static_cast<ptrdiff_t>(victim));
    c->Kill();
    ++kills;
    start(c->role(), c->stall());
  }

  // The end: receivers stop stalling, senders send their last messages, receivers wait for
  // them; a receiver reports the chunks still taken; then every process shuts down.
  std::vector<Child*> live_senders, live_receivers;
  for (Child* c : live) (c->role() == "sender" ? live_senders : live_receivers).push_back(c);
  for (Child* r : live_receivers) r->Write("settle");
  for (Child* r : live_receivers) r->WaitFor("settled", 30s);
  std::string ids;
  uint64_t sent = 0, failed = 0;
  for (Child* s : live_senders) s->Write("stop");
  for (Child* s : live_senders)
    if (auto f = s->WaitFor("stopped", 60s)) {
      ids += " " + (*f)["sender"].get<std::string>();
      sent += (*f)["sent"].get<uint64_t>();
      failed += (*f)["failed"].get<uint64_t>();
    }
  for (Child* s : live_senders) s->Write("final");
  for (Child* s : live_senders) s->WaitFor("final", 60s);
  uint64_t messages = 0, drops = 0;
  for (Child* r : live_receivers) {
    r->Write("finish" + ids);
    if (auto f = r->WaitFor("finished", 60s)) {
      messages += (*f)["messages"].get<uint64_t>();
      drops += (*f)["drops"].get<uint64_t>();
    }
  }
  json chunks = json::object();
  if (!live_receivers.empty()) {
    live_receivers.front()->Write("chunks");
    if (auto c = live_receivers.front()->WaitFor("chunks", 60s)) chunks = (*c)["not_free"];
  }
  for (Child* c : live) c->Close();
  for (Child* c : live) c->Wait();

  std::map<std::string, uint64_t> counts = {{"corrupted", 0}, {"lost", 0}, {"duplicated", 0}, {"reordered", 0}};
  json examples = json::array();
  for (auto& c : all)
    for (const json& e : c->events()) {
      std::string ev = e.value("event", "");
      if (ev == "anomaly") {
        counts[e.value("kind", "")] += e.value("count", uint64_t{1});
        if (examples.size() < 10) examples.push_back(e);
      }
    }
  uint64_t leaked = 0;
  for (auto& [k, n] : chunks.items()) leaked += n.get<uint64_t>();
  auto leftovers = platform::ListObjectFiles();
  json summary = {{"event", "summary"},
                  {"mode", layer ? "layer" : "raw"},
                  {"seconds", seconds},
                  {"corrupted", counts["corrupted"]},
                  {"lost", counts["lost"]},
                  {"duplicated", counts["duplicated"]},
                  {"reordered", counts["reordered"]},
                  {"leaked_chunks", leaked},
                  {"leaked_by_size", chunks},
                  {"leftover_objects", leftovers.size()},
                  {"leftovers", leftovers},
                  {"messages_received", messages},
                  {"messages_sent", sent},
                  {"send_failures", failed},
                  {"kills", kills},
                  {"drops_of_live_receivers", drops},
                  {"processes", all.size()},
                  {"examples", examples}};
  Emit(summary);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "run") return Run(Options(argc, argv, 2));
    if (mode == "role" && argc > 2) {
      auto o = Options(argc, argv, 3);
      std::string role = argv[2];
      if (role == "sender") return Sender(o.count("layer") > 0);
      if (role == "receiver") return Receiver(o.count("layer") > 0, o.count("stall") > 0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ipc_stress: %s\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: ipc_stress run [--seconds S] [--layer] ... | ipc_stress role sender|receiver\n");
  return 2;
}
