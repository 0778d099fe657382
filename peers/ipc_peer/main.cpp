// IPC peer: a stand-in for the product's other processes on the messaging layer, for tests,
// the benchmark and the stand-ins of the store and its SDK host.
//
//   ipc_peer --type N [--answer QID=JSON] [--delay QID=MS] [--silent QID] [--throw-on MSG]
//            [--receive-timeout-ms MS] [--shutdown-wait-ms MS] [--query-receive-ms MS]
//            [--stats-key KEY] [--no-stats] [--hold-receive MSG=MS] [--answer-bytes QID=N]
//            [--slow-handler MSG=MS] [--stderr FILE] [--handle-in-order MSG]
//     Runs messaging as client type N (10001 store, 20001 store SDK host, 10015, 10011 a
//     downloader-role installer, any other type), answers queries 1, 70001 and 50001 (with
//     (a handler of MSG takes MS milliseconds with --slow-handler) the chosen answer, a
//     string answer of N bytes as sent, after the chosen delay, or not
//     at all), prints every packet it reads
//     as one JSON line {"event":"packet",...,"drops":receiver drops so far} (with --hold-receive, the receive task then stays
//     MS milliseconds on each packet numbered MSG, as a wedged receive task would), and reads
//     commands from stdin, one per line:
//       send TO MSG_ID JSON [global|local|auto] [self]   -> {"event":"sent","ok":...}
//                                   (a JSON that does not parse -> {"event":"error",...})
//       query TO QID JSON TIMEOUT_MS [global|local|auto] -> {"event":"answer","code":...,
//                                   "elapsed_ms":...,"cpu_ms": processor time meanwhile}
//     --stderr appends standard error to FILE. With --handle-in-order, the handler of MSG
//     prints {"event":"handled","i":data.i,"from":sender's process id}, after waiting until
//     the receive task has read data.after_read packets numbered MSG when the packet asks
//     for it, and then data.hold_ms milliseconds when it asks for that.
//       flood TO MSG_ID N SIZE [JSON]   N packets with a SIZE-byte text payload, Global
//                                namespace; each one's data is the JSON object (if given)
//                                with "i" counting on from its "i" (else from 0) and "pad"
//                                                        -> {"event":"flooded","ok":n}
//       stop-query TO QID TIMEOUT_MS   a query, messaging stopped while it waits, then one
//                                      more after the stop -> {"event":"stop-query",...}
//       stall / unstall   connect / drop a receiver on the own channel that never reads
//       pause / resume    the receive task stops after the next packet it reads
//                         ({"event":"paused"}) until resume
//       drops             -> {"event":"drops","count":...,"backlog":...}: how often the
//                         receive task was dropped and connected again, and how many packets
//                         were dropped from their sender's backlog of unhandled packets
//       exit (or end of input)                           -> shut-down, statistics saved
//   ipc_peer raw-recv --channel NAME [--global 0|1] [--receivers N] --expect M [--timeout-ms T]
//            [--rejoin] [--hold-waiter-locks] [--recv-ms R] [--report]
//     N transport receivers on threads; each checks M messages (see raw-send) and prints
//     {"event":"raw-summary","receiver":i,"count":c,"ok":b,"senders":{id:n},"timeouts":t}
//     (t: receives of R milliseconds, default 200, that ended with nothing); a dropped
//     receiver ends there, or with --rejoin connects again and goes on. --hold-waiter-locks:
//     once connected, it holds the readers' waiter lock and its condition's mutex
//     ({"event":"holding"}) until a line comes on stdin, and only then reads. --report
//     prints {"event":"raw-got","receiver":i,"seq":n} for each message.
//   ipc_peer raw-send --channel NAME [--global 0|1] --sizes S1,S2,.. --count M [--id K]
//            [--paced MS] [--hold] [--step]
//     Sends M messages, sizes cycling through the list; bytes 0..15 carry the sender id and
//     sequence number, the rest a pattern of both. --paced waits for room instead of
//     overwriting unread slots; --hold stays (holding the chunk storages) until stdin ends;
//     --step sends each message only when a line comes on stdin.
//     Prints {"event":"raw-sent","count":M,"failed":F,"elapsed_ms":T}.
// Every mode takes --protocol-waiters: its waiters wait and announce with the condition and
// the lock alone, as the product's other programs do (ipc::SetPlainWaiters).
// Prints {"event":"ready"} once it listens.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/ipc/ipc.h"
#include "src/ipc/shm_channel.h"

using nlohmann::json;

namespace {

std::mutex g_out_mu;

void Emit(const json& j) {
  std::lock_guard lk(g_out_mu);
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::map<std::string, std::vector<std::string>> ParseOptions(int argc, char** argv, int first) {
  std::map<std::string, std::vector<std::string>> out;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (value.rfind("--", 0) == 0) value.clear(); else ++i;
    out[a.substr(2)].push_back(value);
  }
  return out;
}

std::string Opt(const std::map<std::string, std::vector<std::string>>& o, const std::string& k, const std::string& d = "") {
  auto it = o.find(k);
  return it == o.end() || it->second.empty() ? d : it->second.back();
}

// --- Raw transport modes ---

uint8_t PatternByte(uint64_t sender, uint64_t seq, size_t i) {
  return static_cast<uint8_t>(sender * 131 + seq * 31 + i * 7);
}

std::string MakeRawMessage(uint64_t sender, uint64_t seq, size_t size) {
  std::string m(size, '\0');
  if (size >= 16) {
    std::memcpy(m.data(), &sender, 8);
    std::memcpy(m.data() + 8, &seq, 8);
    for (size_t i = 16; i < size; ++i) m[i] = static_cast<char>(PatternByte(sender, seq, i));
  } else {
    for (size_t i = 0; i < size; ++i) m[i] = static_cast<char>(PatternByte(0, seq, i));
  }
  return m;
}

int RawRecv(const std::map<std::string, std::vector<std::string>>& o) {
  std::string channel = Opt(o, "channel");
  bool global = Opt(o, "global", "1") == "1";
  int receivers = std::stoi(Opt(o, "receivers", "1"));
  uint64_t expect = std::stoull(Opt(o, "expect", "1"));
  int64_t timeout = std::stoll(Opt(o, "timeout-ms", "20000"));
  const bool rejoin = o.count("rejoin") > 0;
  const bool report = o.count("report") > 0;
  const int64_t recv_ms = std::stoll(Opt(o, "recv-ms", "200"));
  std::vector<std::unique_ptr<ipc::ShmChannel>> channels;
  for (int i = 0; i < receivers; ++i) {
    auto c = std::make_unique<ipc::ShmChannel>(channel, global);
    if (!c->ConnectReceiver()) {
      Emit({{"event", "raw-connect-failed"}, {"receiver", i}});
      return 3;
    }
    channels.push_back(std::move(c));
  }
  if (o.count("hold-waiter-locks")) {
    // The locks a receiver holds for moments while it waits, held until a line comes on
    // stdin: stopped meanwhile, this is a receiver stopped in the middle of a wait.
    ipc::ShmNamedMutex lock, cond_lock;
    const std::string waiter = "__RD_CONN__" + channel;
    bool held = lock.Open("_waiter_lock_" + waiter) && lock.Lock(-1) &&
                cond_lock.Open(ipc::NamespacePrefix(global) + "\\_cond_lock__waiter_cond_" + waiter) && cond_lock.Lock(-1);
    Emit({{"event", "holding"}, {"ok", held}});
    std::string line;
    std::getline(std::cin, line);
    cond_lock.Unlock();
    lock.Unlock();
  }
  Emit({{"event", "ready"}});
  std::vector<std::thread> threads;
  for (int i = 0; i < receivers; ++i) {
    threads.emplace_back([&, i] {
      ipc::ShmChannel& ch = *channels[i];
      std::map<uint64_t, uint64_t> next;  // sender -> next sequence
      uint64_t count = 0, timeouts = 0;
      bool ok = true;
      std::string first_error;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
      while (count < expect && std::chrono::steady_clock::now() < deadline) {
        auto buf = ch.Recv(recv_ms);
        if (!buf) {
          if (ch.dropped() && rejoin && ch.ConnectReceiver()) continue;
          if (ch.dropped()) {
            ok = false;
            first_error = "dropped";
            break;
          }
          ++timeouts;
          continue;
        }
        std::string m(buf->data(), buf->size());
        buf->Release();
        uint64_t sender = 0, seq = next[0];
        if (m.size() >= 16) {
          std::memcpy(&sender, m.data(), 8);
          std::memcpy(&seq, m.data() + 8, 8);
        }
        if (seq != next[sender] || m != MakeRawMessage(sender, seq, m.size())) {
          if (ok) first_error = "message " + std::to_string(count) + " size " + std::to_string(m.size()) +
                                " sender " + std::to_string(sender) + " seq " + std::to_string(seq) +
                                " expected " + std::to_string(next[sender]);
          ok = false;
        }
        next[sender] = seq + 1;
        ++count;
        if (report) Emit({{"event", "raw-got"}, {"receiver", i}, {"seq", seq}});
      }
      json senders = json::object();
      for (auto& [s, n] : next) senders[std::to_string(s)] = n;
      Emit({{"event", "raw-summary"}, {"receiver", i}, {"count", count}, {"ok", ok && count == expect},
            {"error", first_error}, {"senders", senders}, {"timeouts", timeouts}});
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

int RawSend(const std::map<std::string, std::vector<std::string>>& o) {
  std::string channel = Opt(o, "channel");
  bool global = Opt(o, "global", "1") == "1";
  uint64_t count = std::stoull(Opt(o, "count", "1"));
  uint64_t id = std::stoull(Opt(o, "id", "0"));
  int64_t paced = std::stoll(Opt(o, "paced", "0"));
  std::vector<size_t> sizes;
  std::stringstream ss(Opt(o, "sizes", "64"));
  for (std::string s; std::getline(ss, s, ',');) sizes.push_back(std::stoull(s));
  ipc::ShmChannel ch(channel, global);
  if (!ch.ConnectSender()) return 3;
  ch.SetWaitForRoom(paced);
  uint64_t failed = 0;
  const auto start = std::chrono::steady_clock::now();
  const bool step = o.count("step") > 0;
  for (uint64_t seq = 0; seq < count; ++seq) {
    std::string line;
    if (step && !std::getline(std::cin, line)) break;
    std::string m = MakeRawMessage(id, seq, sizes[seq % sizes.size()]);
    if (!ch.Send(m.data(), m.size())) ++failed;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Emit({{"event", "raw-sent"}, {"count", count}, {"failed", failed}, {"elapsed_ms", ms}});
  if (o.count("hold")) {
    // Keeps the chunk storages alive until the receivers have mapped them.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  return failed == 0 ? 0 : 1;
}

// --- Context mode ---

// Processor time of the whole process so far (user and system), in milliseconds.
int64_t ProcessorMillis() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

std::optional<bool> ParseNamespace(const std::string& s) {
  if (s == "global") return true;
  if (s == "local") return false;
  return std::nullopt;
}

int Context(const std::map<std::string, std::vector<std::string>>& o) {
  if (o.count("stderr")) {
    int fd = ::open(Opt(o, "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  int32_t type = std::stoi(Opt(o, "type", "10001"));
  ipc::IpcContext& ctx = ipc::IpcContext::Instance();
  ipc::IpcTimings t;
  t.receive_timeout_ms = std::stoll(Opt(o, "receive-timeout-ms", "2000"));
  t.shutdown_wait_ms = std::stoll(Opt(o, "shutdown-wait-ms", "4000"));
  t.query_receive_ms = std::stoll(Opt(o, "query-receive-ms", "1000"));
  ctx.SetTimings(t);
  if (o.count("stats-key")) ctx.SetStatsRegistryKey(Opt(o, "stats-key"));

  // Answers: defaults for the installer's queries, then the options.
  std::map<int32_t, json> answers = {{1, json{{"state", 1}, {"webview_loaded", true}}}, {70001, json{{"state", 0}}}, {50001, nullptr}};
  std::map<int32_t, int64_t> delays;
  if (auto it = o.find("answer"); it != o.end())
    for (const auto& a : it->second) {
      auto eq = a.find('=');
      if (eq == std::string::npos) continue;
      answers[std::stoi(a.substr(0, eq))] = json::parse(a.substr(eq + 1), nullptr, false);
    }
  // --answer-bytes QID=N: a string whose answer text, with its NUL, is N bytes.
  if (auto it = o.find("answer-bytes"); it != o.end())
    for (const auto& a : it->second) {
      auto eq = a.find('=');
      if (eq == std::string::npos) continue;
      size_t n = std::stoull(a.substr(eq + 1));
      answers[std::stoi(a.substr(0, eq))] = std::string(n > 3 ? n - 3 : 0, 'a');
    }
  if (auto it = o.find("delay"); it != o.end())
    for (const auto& a : it->second) {
      auto eq = a.find('=');
      if (eq != std::string::npos) delays[std::stoi(a.substr(0, eq))] = std::stoll(a.substr(eq + 1));
    }
  if (auto it = o.find("silent"); it != o.end())
    for (const auto& a : it->second) answers.erase(std::stoi(a));
  for (const auto& [qid, answer] : answers) {
    int64_t delay = delays.count(qid) ? delays[qid] : 0;
    ctx.responders().Register({qid, nullptr, [qid = qid, answer = answer, delay](const json& arg) {
                                 Emit({{"event", "query"}, {"query_id", qid}, {"arg", arg}});
                                 if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                                 return answer;
                               }});
  }
  if (auto it = o.find("slow-handler"); it != o.end())
    for (const auto& a : it->second) {
      auto eq = a.find('=');
      if (eq == std::string::npos) continue;
      int64_t ms = std::stoll(a.substr(eq + 1));
      ctx.handlers().Register({std::stoi(a.substr(0, eq)), [ms](ipc::IpcPacketPtr) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                 return true;
                               }, nullptr});
    }
  // --handle-in-order MSG: the handler of MSG prints {"event":"handled","i":data.i}; one
  // whose data holds "after_read": N first waits until the receive task has read N packets
  // numbered MSG.
  struct ReadCount {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto reads = std::make_shared<ReadCount>();
  int32_t in_order = o.count("handle-in-order") ? std::stoi(Opt(o, "handle-in-order")) : 0;
  if (in_order != 0)
    ctx.handlers().Register({in_order, [reads](ipc::IpcPacketPtr p) {
                               int after = p->data.is_object() ? p->data.value("after_read", 0) : 0;
                               if (after > 0) {
                                 std::unique_lock lk(reads->mu);
                                 reads->cv.wait_for(lk, std::chrono::seconds(10), [&] { return reads->n >= after; });
                               }
                               int64_t hold = p->data.is_object() ? p->data.value("hold_ms", int64_t{0}) : 0;
                               if (hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
                               Emit({{"event", "handled"}, {"i", p->data.is_object() ? p->data.value("i", -1) : -1},
                                     {"from", p->from_process_id.value_or(0)}});
                               return true;
                             }, nullptr});
  if (auto it = o.find("throw-on"); it != o.end())
    for (const auto& a : it->second)
      ctx.handlers().Register({std::stoi(a), [](ipc::IpcPacketPtr) -> bool { throw std::runtime_error("handler failed"); }, nullptr});

  std::map<int32_t, int64_t> holds;
  if (auto it = o.find("hold-receive"); it != o.end())
    for (const auto& a : it->second) {
      auto eq = a.find('=');
      if (eq != std::string::npos) holds[std::stoi(a.substr(0, eq))] = std::stoll(a.substr(eq + 1));
    }
  // "pause": the receive task stops after the next packet it reads, until "resume".
  struct Pause {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
  };
  auto pause = std::make_shared<Pause>();
  ctx.SetPacketObserver([holds, pause, reads, in_order](const ipc::IpcPacket& p) {
    if (p.msg_id == in_order) {
      std::lock_guard lk(reads->mu);
      ++reads->n;
      reads->cv.notify_all();
    }
    Emit({{"event", "packet"}, {"pid", ::getpid()}, {"packet", ipc::PacketToJson(p)}, {"filtered", ipc::Filtered(p)},
          {"drops", ipc::IpcContext::Instance().receiver_drops()}});
    if (auto h = holds.find(p.msg_id); h != holds.end())
      std::this_thread::sleep_for(std::chrono::milliseconds(h->second));
    std::unique_lock lk(pause->mu);
    if (!pause->asked) return;
    Emit({{"event", "paused"}});
    pause->cv.wait(lk, [&] { return !pause->asked; });
  });
  ipc::InitIpcOnce(type);
  Emit({{"event", "ready"}, {"pid", ::getpid()}, {"type", type}});

  // A payload that is not JSON is refused here: a discarded value would go out as text that
  // no receiver can read.
  auto payload = [](const std::string& text) -> std::optional<json> {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      Emit({{"event", "error"}, {"what", "payload is not JSON"}, {"text", text}});
      return std::nullopt;
    }
    return j;
  };
  std::unique_ptr<ipc::ShmChannel> stalled;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "exit") break;
    if (cmd == "send") {
      int32_t to, msg;
      std::string data, ns, self;
      in >> to >> msg >> data >> ns >> self;
      auto body = payload(data);
      if (!body) continue;
      auto packet = ipc::MakeOwnIpcPacket(to, msg, std::move(*body), self == "self");
      bool ok = ipc::IpcSend(packet, ParseNamespace(ns));
      Emit({{"event", "sent"}, {"ok", ok}, {"msg_id", msg}});
    } else if (cmd == "query") {
      int32_t to, qid;
      uint64_t timeout;
      std::string data, ns;
      in >> to >> qid >> data >> timeout >> ns;
      auto start = std::chrono::steady_clock::now();
      auto arg = payload(data);
      if (!arg) continue;
      const int64_t cpu0 = ProcessorMillis();
      auto r = ipc::IpcQuerySync(to, qid, *arg, timeout, ParseNamespace(ns));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      Emit({{"event", "answer"}, {"code", r.code}, {"answer", r.answer}, {"elapsed_ms", ms},
            {"cpu_ms", ProcessorMillis() - cpu0}});
    } else if (cmd == "flood") {
      int32_t to, msg;
      uint64_t n, size;
      std::string extra_text;
      in >> to >> msg >> n >> size >> extra_text;
      json extra = json::object();
      if (!extra_text.empty()) {
        auto body = payload(extra_text);
        if (!body) continue;
        if (body->is_object()) extra = std::move(*body);
      }
      const uint64_t first = extra.value("i", uint64_t{0});
      uint64_t ok = 0;
      for (uint64_t i = 0; i < n; ++i) {
        json data = extra;
        data["i"] = first + i;
        data["pad"] = std::string(size, 'p');
        ok += ipc::IpcSend(ipc::MakeOwnIpcPacket(to, msg, std::move(data), false), true);
      }
      Emit({{"event", "flooded"}, {"ok", ok}});
    } else if (cmd == "stop-query") {
      int32_t to, qid;
      uint64_t timeout;
      in >> to >> qid >> timeout;
      auto start = std::chrono::steady_clock::now();
      std::atomic<int32_t> during{-1};
      std::thread q([&] { during = ipc::IpcQuerySync(to, qid, nullptr, timeout, true).code; });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ipc::IpcShutdown(false);
      q.join();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      int32_t after = ipc::IpcQuerySync(to, qid, nullptr, timeout, true).code;
      bool sent_after = ipc::IpcSend(ipc::MakeOwnIpcPacket(to, 1, nullptr, false), true);
      Emit({{"event", "stop-query"}, {"during", during.load()}, {"after", after}, {"elapsed_ms", ms},
            {"send_after_stop", sent_after}});
    } else if (cmd == "pause" || cmd == "resume") {
      std::lock_guard lk(pause->mu);
      pause->asked = cmd == "pause";
      pause->cv.notify_all();
    } else if (cmd == "drops") {
      Emit({{"event", "drops"}, {"count", ctx.receiver_drops()}, {"backlog", ctx.backlog_drops()}});
    } else if (cmd == "stall") {
      stalled = std::make_unique<ipc::ShmChannel>(ipc::ClientTypeName(type), ipc::CachedElevation());
      Emit({{"event", "stalled"}, {"ok", stalled->ConnectReceiver()}});
    } else if (cmd == "unstall") {
      bool dropped = stalled && stalled->dropped();
      stalled.reset();
      Emit({{"event", "unstalled"}, {"dropped", dropped}});
    }
  }
  stalled.reset();
  auto start = std::chrono::steady_clock::now();
  ipc::IpcShutdown(!o.count("no-stats"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Emit({{"event", "shutdown"}, {"elapsed_ms", ms}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--protocol-waiters") ipc::SetPlainWaiters(true);
  try {
    if (mode == "raw-recv") return RawRecv(ParseOptions(argc, argv, 2));
    if (mode == "raw-send") return RawSend(ParseOptions(argc, argv, 2));
    return Context(ParseOptions(argc, argv, 1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ipc_peer: %s\n", e.what());
    return 2;
  }
}
