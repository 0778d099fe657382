// Messaging benchmark, against a Unix-domain stream socket measured in the same run between
// the same processes, with the same waiting policy on both sides (a reader polls 32 times,
// yielding in between, before it blocks) and readers that read every byte they get.
//
//   1. The shared-memory channel alone, 64-byte and 64 KiB messages: median and 99th
//      percentile one-way latency (half a round trip) and throughput of a stream with the same
//      flow control for both (the sink acknowledges every 16 messages, the source keeps at most
//      32 unacknowledged).
//   2. The whole messaging layer, as the product uses it, between this process and a peer
//      running a messaging context: IpcSend of a packet to the peer's handler, one way (the
//      call of IpcSend to the handler's start, both read from the monotonic clock), with
//      messages back to back and with a pause of 2 ms before each (the readers then wait on
//      the system, as for the product's occasional messages), and a query round trip
//      (IpcQuerySync); against one-way and round-trip frames over a socket to a thread of
//      the same peer, taken in turn with the layer's.
//   3. The CPU a receive task blocked in its wait uses while idle.
//   4. A readers' waiting count forged to its largest while a receiver waits: the send that
//      broadcasts it, and the processor time of an idle 500 ms receive after it, beside the
//      same without the forged count.
// The last line is the whole layer's one-way median over the socket's, after a pause, and
// beside it the query round trip's median over the socket round trip's.
//
//   bench_ipc [--quick]          the measuring process; it starts itself again as the peer
//   bench_ipc --role ROLE [N]    the peer (shm-echo, shm-sink, sock-echo, sock-sink, pair, idle)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/core/machine.h"
#include "src/ipc/ipc.h"
#include "src/ipc/shm_channel.h"
#include "src/ipc/shm_primitives.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kPing = "BenchPing";
constexpr const char* kPong = "BenchPong";
constexpr int kPolls = 32;          // what a channel receiver tries before it blocks
// Stream flow control, the same for both sides: no more messages in flight than a channel
// has chunks for one size, so a large message never has to be cut into fragments.
constexpr uint64_t kAckEvery = 16;
constexpr uint64_t kWindow = 32;
constexpr int32_t kOneWayMsg = 80001;
constexpr int32_t kAckMsg = 50001;
constexpr int32_t kRoundTripQuery = 1;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Reads every byte, as a consumer of the payload would.
uint64_t Touch(const char* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(p[i]);
  return sum;
}
std::atomic<uint64_t> g_sink{0};

// --- Socket frames: a 4-byte length, then the payload. ---

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads n bytes; the first read of a frame polls like a channel receiver before it blocks.
bool ReadAll(int fd, void* data, size_t n, bool poll_first) {
  char* p = static_cast<char*>(data);
  for (int i = 0; poll_first && i < kPolls && n > 0; ++i) {
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      break;
    }
    if (r == 0) return false;
    ::sched_yield();
  }
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool SendFrame(int fd, const std::string& m) {
  uint32_t n = static_cast<uint32_t>(m.size());
  std::string frame(4 + m.size(), '\0');
  std::memcpy(frame.data(), &n, 4);
  std::memcpy(frame.data() + 4, m.data(), m.size());
  return WriteAll(fd, frame.data(), frame.size());
}

bool RecvFrame(int fd, std::string& m) {
  uint32_t n;
  if (!ReadAll(fd, &n, 4, true)) return false;
  m.resize(n);
  return ReadAll(fd, m.data(), n, false);
}

std::string Payload(size_t size, uint64_t seq) {
  std::string m(size, 'x');
  std::memcpy(m.data(), &seq, std::min<size_t>(8, size));
  return m;
}

void Ready() {
  std::puts("ready");
  std::fflush(stdout);
}

// --- Peer side ---

int ShmPeer(bool echo) {
  ipc::ShmChannel in(kPing, true), out(kPong, true);
  if (!in.ConnectReceiver() || !out.ConnectSender()) return 3;
  Ready();
  uint64_t count = 0;
  for (;;) {
    auto m = in.Recv(2000);
    if (!m) {
      if (in.dropped()) {
        std::fprintf(stderr, "bench: the peer was dropped: a figure of this run is void\n");
        in.ConnectReceiver();
      }
      continue;
    }
    if (m->size() == 1 && m->data()[0] == 'Q') return 0;
    g_sink += Touch(m->data(), m->size());
    if (echo)
      out.Send(m->data(), m->size());
    else if (++count % kAckEvery == 0)
      out.Send("A", 1);
  }
}

int SocketPeer(bool echo) {
  Ready();
  std::string m;
  uint64_t count = 0;
  while (RecvFrame(3, m)) {
    if (m == "Q") return 0;
    g_sink += Touch(m.data(), m.size());
    if (echo)
      SendFrame(3, m);
    else if (++count % kAckEvery == 0)
      SendFrame(3, "A");
  }
  return 0;
}

// The peer of the whole-layer figures: a messaging context as the store SDK host, and a
// thread serving one-way and round-trip frames on the socket (fd 3).
int PairPeer() {
  ipc::IpcContext& ctx = ipc::IpcContext::Instance();
  ctx.handlers().Register({kOneWayMsg, [](ipc::IpcPacketPtr p) {
                             int64_t arrived = NowNs();
                             int64_t sent = p->data.value("t", int64_t{0});
                             g_sink += p->data.value("p", std::string()).size();
                             return ipc::IpcSend(ipc::MakeOwnIpcPacket(ipc::Installer, kAckMsg,
                                                                       json{{"ns", arrived - sent}}, false),
                                                 true);
                           },
                           nullptr});
  ctx.responders().Register({kRoundTripQuery, nullptr, [](const json& arg) { return arg; }});
  ipc::InitIpcOnce(ipc::VovavOdi);
  std::thread sock([] {
    std::string m;
    while (RecvFrame(3, m)) {
      if (m.empty()) continue;
      if (m[0] == 'O') {  // one way: answer how long it took
        int64_t arrived = NowNs(), sent;
        std::memcpy(&sent, m.data() + 1, 8);
        g_sink += Touch(m.data(), m.size());
        int64_t ns = arrived - sent;
        SendFrame(3, std::string(reinterpret_cast<const char*>(&ns), 8));
      } else if (m[0] == 'R') {  // round trip
        g_sink += Touch(m.data(), m.size());
        SendFrame(3, m);
      } else {
        return;
      }
    }
  });
  Ready();
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::shutdown(3, SHUT_RDWR);
  sock.join();
  ipc::IpcShutdown(false);
  return 0;
}

int Peer(const std::string& role) {
  if (role == "shm-echo" || role == "shm-sink") return ShmPeer(role == "shm-echo");
  if (role == "sock-echo" || role == "sock-sink") return SocketPeer(role == "sock-echo");
  if (role == "pair") return PairPeer();
  if (role == "idle") {
    ipc::InitIpcOnce(ipc::VovavOdi);
    Ready();
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ipc::IpcShutdown(false);
    return 0;
  }
  return 2;
}

// --- Measuring side ---

struct Child {
  pid_t pid = -1;
  int out = -1;   // its stdout
  int in = -1;    // its stdin
  int sock = -1;  // our end of its socket, when it has one
};

Child Spawn(const std::string& role, bool with_socket) {
  Child c;
  int out[2], in[2], sv[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return c;
  if (with_socket && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return c;
  std::vector<std::string> text = {"/proc/self/exe", "--role", role};
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (with_socket) posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  if (with_socket) ::close(sv[1]);
  c.out = out[0];
  c.in = in[1];
  c.sock = sv[0];
  char buf[16] = {};
  ReadAll(c.out, buf, 6, false);  // "ready\n"
  return c;
}

void Finish(Child& c) {
  if (c.sock >= 0) ::close(c.sock);
  if (c.in >= 0) ::close(c.in);
  int status;
  if (c.pid > 0) ::waitpid(c.pid, &status, 0);
  if (c.out >= 0) ::close(c.out);
  c = Child{};
}

struct Figures {
  double per_second = 0;
  double median_us = 0;
  double p99_us = 0;
};

void Percentiles(std::vector<double> us, Figures& f) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  f.median_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One-way latency as half a round trip and stream throughput of the channel alone.
Figures BenchShm(size_t size, uint64_t pings, uint64_t stream) {
  Figures f;
  {
    ipc::ShmChannel back(kPong, true);
    back.ConnectReceiver();
    Child c = Spawn("shm-echo", false);
    ipc::ShmChannel out(kPing, true);
    out.ConnectSender();
    std::vector<double> lat;
    for (uint64_t i = 0; i < pings + pings / 10; ++i) {
      std::string m = Payload(size, i);
      auto t0 = Clock::now();
      out.Send(m.data(), m.size());
      auto r = back.Recv(5000);
      auto dt = Micros(Clock::now() - t0);
      if (!r || r->size() != size) {
        std::fprintf(stderr, "shm echo lost at %llu\n", static_cast<unsigned long long>(i));
        break;
      }
      g_sink += Touch(r->data(), r->size());
      if (i >= pings / 10) lat.push_back(dt / 2);  // the first tenth warms up
    }
    out.Send("Q", 1);
    Finish(c);
    Percentiles(lat, f);
  }
  {
    ipc::ShmChannel back(kPong, true);
    back.ConnectReceiver();
    Child c = Spawn("shm-sink", false);
    ipc::ShmChannel out(kPing, true);
    out.ConnectSender();
    std::string m = Payload(size, 0);
    uint64_t acked = 0;
    bool ok = true;
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < stream && ok; ++i) {
      while (i - acked >= kWindow && ok) {
        ok = back.Recv(5000).has_value();
        acked += kAckEvery;
      }
      out.Send(m.data(), m.size());
    }
    while (acked + kAckEvery <= stream && ok) {
      ok = back.Recv(5000).has_value();
      acked += kAckEvery;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ok) f.per_second = static_cast<double>(stream) / s;
    out.Send("Q", 1);
    Finish(c);
  }
  return f;
}

Figures BenchSocket(size_t size, uint64_t pings, uint64_t stream) {
  Figures f;
  {
    Child c = Spawn("sock-echo", true);
    std::vector<double> lat;
    std::string r;
    for (uint64_t i = 0; i < pings + pings / 10; ++i) {
      std::string m = Payload(size, i);
      auto t0 = Clock::now();
      SendFrame(c.sock, m);
      RecvFrame(c.sock, r);
      auto dt = Micros(Clock::now() - t0);
      g_sink += Touch(r.data(), r.size());
      if (i >= pings / 10) lat.push_back(dt / 2);
    }
    SendFrame(c.sock, "Q");
    Finish(c);
    Percentiles(lat, f);
  }
  {
    Child c = Spawn("sock-sink", true);
    std::string m = Payload(size, 0), r;
    uint64_t acked = 0;
    bool ok = true;
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < stream && ok; ++i) {
      while (i - acked >= kWindow && ok) {
        ok = RecvFrame(c.sock, r);
        acked += kAckEvery;
      }
      SendFrame(c.sock, m);
    }
    while (acked + kAckEvery <= stream && ok) {
      ok = RecvFrame(c.sock, r);
      acked += kAckEvery;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ok) f.per_second = static_cast<double>(stream) / s;
    SendFrame(c.sock, "Q");
    Finish(c);
  }
  return f;
}

struct PairFigures {
  // One way with messages back to back (readers still look out for the next one) and with a
  // pause before each (readers wait on the system, as for the product's occasional messages).
  Figures layer_busy, socket_busy, layer_one_way, socket_one_way;
  Figures layer_round_trip, socket_round_trip;
};

// The whole layer and the socket between this process and one `pair` peer.
PairFigures BenchPair(uint64_t count) {
  PairFigures out;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> acks;  // one-way nanoseconds the peer measured, guarded by mu
  static std::function<void(int64_t)> on_ack;
  on_ack = [&](int64_t ns) {
    std::lock_guard lk(mu);
    acks.push_back(ns);
    cv.notify_all();
  };
  ipc::IpcContext::Instance().handlers().Register({kAckMsg, [](ipc::IpcPacketPtr p) {
                                                      on_ack(p->data.value("ns", int64_t{-1}));
                                                      return true;
                                                    },
                                                    nullptr});
  ipc::InitIpcOnce(ipc::Installer);
  Child c = Spawn("pair", true);
  const uint64_t warm = count / 10;
  std::vector<double> layer_rt, sock_rt;
  std::string text(64, 'x');
  std::string frame(1 + 8 + text.size(), 'x'), reply;
  // One ways first, then round trips, each pair taken in turn, so that both sides meet the
  // same load, and the work a query leaves behind (its private channel closing on both
  // sides) does not fall on a one-way figure.
  auto one_ways = [&](bool pause, Figures& layer, Figures& socket) {
    std::vector<double> layer_ow, sock_ow;
    for (uint64_t i = 0; i < count + warm; ++i) {
      // Whole layer: the peer's handler measures from our IpcSend call to its start.
      if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      size_t before;
      {
        std::lock_guard lk(mu);
        before = acks.size();
      }
      auto packet = ipc::MakeOwnIpcPacket(ipc::VovavOdi, kOneWayMsg, json{{"t", 0}, {"i", i}, {"p", text}}, false);
      packet->data["t"] = NowNs();  // from the call of IpcSend on
      if (!ipc::IpcSend(packet, true)) {
        std::fprintf(stderr, "layer send failed at %llu\n", static_cast<unsigned long long>(i));
        break;
      }
      int64_t ns;
      {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return acks.size() > before; })) {
          std::fprintf(stderr, "layer one-way lost at %llu\n", static_cast<unsigned long long>(i));
          break;
        }
        ns = acks.back();
      }
      // Socket, to a thread of the same peer.
      if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      frame[0] = 'O';
      int64_t s0 = NowNs();
      std::memcpy(frame.data() + 1, &s0, 8);
      SendFrame(c.sock, frame);
      if (!RecvFrame(c.sock, reply) || reply.size() != 8) break;
      int64_t sock_ns;
      std::memcpy(&sock_ns, reply.data(), 8);
      if (i < warm) continue;
      layer_ow.push_back(static_cast<double>(ns) / 1000.0);
      sock_ow.push_back(static_cast<double>(sock_ns) / 1000.0);
    }
    Percentiles(layer_ow, layer);
    Percentiles(sock_ow, socket);
  };
  one_ways(false, out.layer_busy, out.socket_busy);
  one_ways(true, out.layer_one_way, out.socket_one_way);
  for (uint64_t i = 0; i < count / 4 + warm; ++i) {
    // A query of the layer, a request frame of the socket.
    auto q0 = Clock::now();
    auto answer = ipc::IpcQuerySync(ipc::VovavOdi, kRoundTripQuery, json{{"i", i}}, 5000, true);
    double q_us = Micros(Clock::now() - q0);
    frame[0] = 'R';
    auto r0 = Clock::now();
    SendFrame(c.sock, frame);
    if (!RecvFrame(c.sock, reply)) break;
    double r_us = Micros(Clock::now() - r0);
    if (i < warm) continue;
    if (answer.code == ipc::kQueryAnswered) layer_rt.push_back(q_us);
    sock_rt.push_back(r_us);
  }
  Finish(c);
  Percentiles(layer_rt, out.layer_round_trip);
  Percentiles(sock_rt, out.socket_round_trip);
  return out;
}

double ProcessCpuMs(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return 0;
  char buf[2048] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < s.size()) {
    size_t sp = s.find(' ', pos);
    fields.push_back(s.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  // Fields after the name start at "state" (field 3); utime and stime are fields 14 and 15.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ThreadCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct ForgedFigures {
  double send_ms = -1;      // the send that wakes the waiting receiver
  double idle_cpu_ms = -1;  // processor time of an idle 500 ms receive after it
};

// A receiver waits on a channel of this process; its waiting count is forged to the largest
// (or left), one 64-byte message is sent, then the receiver waits 500 ms for nothing.
ForgedFigures BenchForgedCount(bool forge) {
  ForgedFigures out;
  const std::string channel = forge ? "BenchForged" : "BenchUnforged";
  ipc::ShmChannel rx(channel, true), tx(channel, true);
  ipc::shm::handle count;
  if (!rx.ConnectReceiver() || !tx.ConnectSender() ||
      !ipc::shm::acquire(count, "_cond_shm__waiter_cond___RD_CONN__" + channel, sizeof(int32_t), true) ||
      !ipc::shm::get_mem(count))
    return out;
  std::atomic_ref<int32_t> waiting(*static_cast<int32_t*>(count.addr));
  std::thread first([&] { rx.Recv(5000); });
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (waiting.load() < 1 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (forge) waiting.store(INT32_MAX);
  const std::string message(64, 'f');
  const auto t0 = Clock::now();
  const bool sent = tx.Send(message.data(), message.size());
  out.send_ms = Micros(Clock::now() - t0) / 1000.0;
  first.join();
  const double cpu0 = ThreadCpuMs();
  rx.Recv(500);
  out.idle_cpu_ms = ThreadCpuMs() - cpu0;
  if (!sent) out.send_ms = -1;
  ipc::shm::release(count);
  return out;
}

void Print(const char* what, const Figures& f, bool throughput) {
  if (throughput)
    std::printf("  %-34s %12.0f msg/s  median %9.2f us  p99 %9.2f us\n", what, f.per_second, f.median_us, f.p99_us);
  else
    std::printf("  %-34s %18s  median %9.2f us  p99 %9.2f us\n", what, "", f.median_us, f.p99_us);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::string(argv[1]) == "--role") return Peer(argv[2]);
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";

  // A machine of its own, removed afterwards.
  char tmpl[] = "/tmp/morvane-bench-ipc-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  ::setenv("MORVANE_MACHINE_ROOT", root.c_str(), 1);
  platform::UseMachineRoot(root);
  platform::EnsureMachineLayout();
  std::printf("ipc benchmark: two processes; readers poll %d times before they block and read every byte\n", kPolls);
  std::fflush(stdout);

  struct Size {
    size_t bytes;
    const char* name;
    uint64_t pings, stream;
  } sizes[] = {{64, "64 B", quick ? 2000u : 20000u, quick ? 20000u : 400000u},
               {65536, "64 KiB", quick ? 500u : 5000u, quick ? 2000u : 20000u}};
  for (const auto& s : sizes) {
    Figures shm = BenchShm(s.bytes, s.pings, s.stream);
    Figures sock = BenchSocket(s.bytes, s.pings, s.stream);
    std::printf("%s messages\n", s.name);
    Print("shared-memory channel", shm, true);
    Print("unix socket", sock, true);
    std::printf("  ratios channel / socket: throughput %.2f, median latency %.2f, p99 latency %.2f\n",
                shm.per_second / sock.per_second, shm.median_us / sock.median_us, shm.p99_us / sock.p99_us);
    std::fflush(stdout);
  }

  PairFigures pair = BenchPair(quick ? 300u : 2000u);
  std::printf("whole layer between two processes (packets of about 200 bytes)\n");
  Print("IpcSend -> handler, back to back", pair.layer_busy, false);
  Print("unix socket, back to back", pair.socket_busy, false);
  Print("IpcSend -> handler, one way", pair.layer_one_way, false);
  Print("unix socket, one way", pair.socket_one_way, false);
  Print("IpcQuerySync, round trip", pair.layer_round_trip, false);
  Print("unix socket, round trip", pair.socket_round_trip, false);
  std::printf("  ratios layer / socket: back to back median %.2f, one way median %.2f, round trip median %.2f\n",
              pair.layer_busy.median_us / pair.socket_busy.median_us,
              pair.layer_one_way.median_us / pair.socket_one_way.median_us,
              pair.layer_round_trip.median_us / pair.socket_round_trip.median_us);

  // Idle CPU of a receiver blocked in its receive wait (the receive task of a context).
  {
    Child c = Spawn("idle", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double before = ProcessCpuMs(c.pid);
    const double window_s = quick ? 2.0 : 6.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
    double used = ProcessCpuMs(c.pid) - before;
    Finish(c);
    std::printf("idle blocked receiver: %.3f %% CPU (%.0f ms of CPU in %.0f s)\n", used / (window_s * 10.0), used,
                window_s);
  }
  {
    // The broadcast's stderr line about the forged count is not a figure.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    const ForgedFigures plain = BenchForgedCount(false), forged = BenchForgedCount(true);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
    std::printf("waiting count forged to 2147483647 while a receiver waits\n");
    std::printf("  one send: %.3f ms (unforged %.3f ms); idle 500 ms receive after it: %.1f ms of CPU (unforged %.1f ms)\n",
                forged.send_ms, plain.send_ms, forged.idle_cpu_ms, plain.idle_cpu_ms);
  }
  ipc::IpcShutdown(false);
  std::error_code ec;
  std::filesystem::remove_all(platform::ObjectsFolder(), ec);
  std::filesystem::remove_all(root, ec);
  std::printf("whole layer one-way median / unix socket one-way median (readers waiting): %.2f; "
              "query round trip median / unix socket round trip median: %.2f\n",
              pair.layer_one_way.median_us / pair.socket_one_way.median_us,
              pair.layer_round_trip.median_us / pair.socket_round_trip.median_us);
  return 0;
}
