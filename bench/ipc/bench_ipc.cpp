// Messaging benchmark: two processes exchange 64-byte and 64 KiB messages over the
// shared-memory channels and, in the same run, over a Unix-domain stream socket carrying
// the same payloads. Prints messages per second and the median and 99th-percentile one-way
// latency (half a round trip) of both, the same for the whole messaging layer (packets,
// IpcSend with its per-send channel opening, receive task, handler thread), and the CPU a
// receiver blocked in its receive wait uses while idle. The last line is the latency ratio
// of the channels against the socket.
//
//   bench_ipc [--quick]        the measuring process; it starts itself again as the peer
//   bench_ipc --role ROLE ...  the peer (shm-echo, shm-sink N, sock-echo, sock-sink N,
//                               ctx-echo, idle)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/core/machine.h"
#include "src/ipc/ipc.h"
#include "src/ipc/shm_channel.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kPing = "BenchPing";
constexpr const char* kPong = "BenchPong";

// --- peer side ---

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

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Socket frames: 4-byte length, then the payload.
bool SendFrame(int fd, const std::string& m) {
  uint32_t n = static_cast<uint32_t>(m.size());
  return WriteAll(fd, &n, 4) && WriteAll(fd, m.data(), m.size());
}

bool RecvFrame(int fd, std::string& m) {
  uint32_t n;
  if (!ReadAll(fd, &n, 4)) return false;
  m.resize(n);
  return ReadAll(fd, m.data(), n);
}

void Ready() {
  std::puts("ready");
  std::fflush(stdout);
}

int Peer(const std::string& role, uint64_t n) {
  if (role == "shm-echo" || role == "shm-sink") {
    ipc::ShmChannel in(kPing, true), out(kPong, true);
    if (!in.ConnectReceiver() || !out.ConnectSender()) return 3;
    out.SetWaitForRoom(10000);
    Ready();
    uint64_t count = 0;
    for (;;) {
      auto m = in.Recv(2000);
      if (!m) continue;
      if (m->size() == 1 && m->data()[0] == 'Q') return 0;
      if (role == "shm-echo") {
        out.Send(m->data(), m->size());
      } else if (++count == n) {
        out.Send("D", 1);
        return 0;
      }
    }
  }
  if (role == "sock-echo" || role == "sock-sink") {
    Ready();
    std::string m;
    uint64_t count = 0;
    while (RecvFrame(3, m)) {
      if (m == "Q") return 0;
      if (role == "sock-echo") {
        SendFrame(3, m);
      } else if (++count == n) {
        SendFrame(3, "D");
        return 0;
      }
    }
    return 0;
  }
  if (role == "ctx-echo" || role == "idle") {
    ipc::IpcContext& ctx = ipc::IpcContext::Instance();
    ctx.handlers().Register({80001, [](ipc::IpcPacketPtr p) {
                               return ipc::IpcSend(ipc::MakeOwnIpcPacket(ipc::Installer, 50001, p->data, false), true);
                             }, nullptr});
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

// --- measuring side ---

struct Child {
  pid_t pid = -1;
  int out = -1;  // its stdout
  int in = -1;   // its stdin
};

Child Spawn(const std::vector<std::string>& args, int sock = -1) {
  Child c;
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return c;
  std::vector<std::string> text = {"/proc/self/exe"};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (sock >= 0) posix_spawn_file_actions_adddup2(&fa, sock, 3);
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  c.out = out[0];
  c.in = in[1];
  char buf[16] = {};
  ReadAll(c.out, buf, 6);  // "ready\n"
  return c;
}

void Finish(Child& c) {
  if (c.in >= 0) ::close(c.in);
  c.in = -1;
  int status;
  if (c.pid > 0) ::waitpid(c.pid, &status, 0);
  if (c.out >= 0) ::close(c.out);
  c.pid = -1;
}

struct Figures {
  double per_second = 0;
  double median_us = 0;
  double p99_us = 0;
};

void Percentiles(std::vector<double>& one_way_us, Figures& f) {
  std::sort(one_way_us.begin(), one_way_us.end());
  f.median_us = one_way_us[one_way_us.size() / 2];
  f.p99_us = one_way_us[std::min(one_way_us.size() - 1, one_way_us.size() * 99 / 100)];
}

std::string Payload(size_t size, uint64_t seq) {
  std::string m(size, 'x');
  std::memcpy(m.data(), &seq, std::min<size_t>(8, size));
  return m;
}

Figures BenchShm(size_t size, uint64_t pings, uint64_t stream) {
  Figures f;
  {
    ipc::ShmChannel back(kPong, true);
    back.ConnectReceiver();
    Child c = Spawn({"--role", "shm-echo"});
    ipc::ShmChannel out(kPing, true);
    out.ConnectSender();
    std::vector<double> lat;
    for (uint64_t i = 0; i < pings + pings / 10; ++i) {
      std::string m = Payload(size, i);
      auto t0 = Clock::now();
      out.Send(m.data(), m.size());
      auto r = back.Recv(5000);
      auto dt = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (!r || r->size() != size) {
        std::fprintf(stderr, "shm echo lost at %llu\n", static_cast<unsigned long long>(i));
        break;
      }
      if (i >= pings / 10) lat.push_back(dt / 2);  // the first tenth warms up
    }
    out.Send("Q", 1);
    Finish(c);
    if (!lat.empty()) Percentiles(lat, f);
  }
  {
    ipc::ShmChannel back(kPong, true);
    back.ConnectReceiver();
    Child c = Spawn({"--role", "shm-sink", std::to_string(stream)});
    ipc::ShmChannel out(kPing, true);
    out.ConnectSender();
    out.SetWaitForRoom(10000);  // the benchmark measures delivered messages, not overruns
    std::string m = Payload(size, 0);
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < stream; ++i) out.Send(m.data(), m.size());
    auto done = back.Recv(60000);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (done) f.per_second = stream / s;
    Finish(c);
  }
  return f;
}

Figures BenchSocket(size_t size, uint64_t pings, uint64_t stream) {
  Figures f;
  for (int phase = 0; phase < 2; ++phase) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    int child_end = ::dup(sv[1]);  // without close-on-exec, handed to the peer as fd 3
    Child c = Spawn({"--role", phase == 0 ? "sock-echo" : "sock-sink", std::to_string(stream)}, child_end);
    ::close(child_end);
    ::close(sv[1]);
    int fd = sv[0];
    if (phase == 0) {
      std::vector<double> lat;
      std::string r;
      for (uint64_t i = 0; i < pings + pings / 10; ++i) {
        std::string m = Payload(size, i);
        auto t0 = Clock::now();
        SendFrame(fd, m);
        RecvFrame(fd, r);
        auto dt = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (i >= pings / 10) lat.push_back(dt / 2);
      }
      SendFrame(fd, "Q");
      Percentiles(lat, f);
    } else {
      std::string m = Payload(size, 0), r;
      auto t0 = Clock::now();
      // The reply is read on another thread so a full socket buffer cannot stall the writer.
      auto reply = std::async(std::launch::async, [&] { return RecvFrame(fd, r); });
      for (uint64_t i = 0; i < stream; ++i) SendFrame(fd, m);
      reply.get();
      f.per_second = stream / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    ::close(fd);
    Finish(c);
  }
  return f;
}

// The whole layer: IpcSend to the SDK host's type, its handler thread sends the data back.
Figures BenchContext(size_t size, uint64_t pings) {
  Figures f;
  Child c = Spawn({"--role", "ctx-echo"});
  std::mutex mu;
  std::condition_variable cv;
  uint64_t answered = 0;
  static bool registered = false;
  static std::function<void()> on_answer;
  on_answer = [&] {
    std::lock_guard lk(mu);
    ++answered;
    cv.notify_all();
  };
  if (!registered) {
    ipc::IpcContext::Instance().handlers().Register({50001, [](ipc::IpcPacketPtr) {
                                                        on_answer();
                                                        return true;
                                                      }, nullptr});
    ipc::InitIpcOnce(ipc::Installer);
    registered = true;
  }
  std::vector<double> lat;
  std::string text(size, 'x');
  for (uint64_t i = 0; i < pings + pings / 10; ++i) {
    auto t0 = Clock::now();
    uint64_t before;
    {
      std::lock_guard lk(mu);
      before = answered;
    }
    ipc::IpcSend(ipc::MakeOwnIpcPacket(ipc::VovavOdi, 80001, text, false), true);
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return answered > before; })) {
      std::fprintf(stderr, "layer echo lost at %llu\n", static_cast<unsigned long long>(i));
      break;
    }
    auto dt = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (i >= pings / 10) lat.push_back(dt / 2);
  }
  Finish(c);
  if (!lat.empty()) Percentiles(lat, f);
  return f;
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

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::string(argv[1]) == "--role") return Peer(argv[2], argc > 3 ? std::stoull(argv[3]) : 0);
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";

  // A machine of its own, removed afterwards.
  char tmpl[] = "/tmp/morvane-bench-ipc-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  ::setenv("MORVANE_MACHINE_ROOT", root.c_str(), 1);
  platform::UseMachineRoot(root);
  platform::EnsureMachineLayout();
  std::printf("ipc benchmark: two processes, one-way latency = half a round trip\n");
  std::fflush(stdout);

  struct Size {
    size_t bytes;
    const char* name;
    uint64_t pings, stream, layer;
  } sizes[] = {{64, "64 B", quick ? 2000u : 20000u, quick ? 20000u : 500000u, quick ? 200u : 2000u},
               {65536, "64 KiB", quick ? 500u : 5000u, quick ? 2000u : 20000u, quick ? 100u : 1000u}};
  double ratio64 = 0;
  for (const auto& s : sizes) {
    Figures shm = BenchShm(s.bytes, s.pings, s.stream);
    Figures sock = BenchSocket(s.bytes, s.pings, s.stream);
    Figures layer = BenchContext(s.bytes, s.layer);
    std::printf("%-7s shm channel : %12.0f msg/s  median %8.2f us  p99 %8.2f us\n", s.name, shm.per_second,
                shm.median_us, shm.p99_us);
    std::printf("%-7s unix socket : %12.0f msg/s  median %8.2f us  p99 %8.2f us\n", s.name, sock.per_second,
                sock.median_us, sock.p99_us);
    std::printf("%-7s whole layer : %12s        median %8.2f us  p99 %8.2f us  (IpcSend, receive task, handler thread)\n",
                s.name, "-", layer.median_us, layer.p99_us);
    std::printf("%-7s ratios vs socket: throughput %.2f, median latency %.2f, p99 latency %.2f\n", s.name,
                shm.per_second / sock.per_second, shm.median_us / sock.median_us, shm.p99_us / sock.p99_us);
    std::fflush(stdout);
    if (s.bytes == 64) ratio64 = shm.median_us / sock.median_us;
  }

  // Idle CPU of a receiver blocked in its receive wait (the receive task of a context).
  {
    Child c = Spawn({"--role", "idle"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double before = ProcessCpuMs(c.pid);
    const double window_s = quick ? 2.0 : 6.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
    double used = ProcessCpuMs(c.pid) - before;
    Finish(c);
    std::printf("idle blocked receiver: %.3f %% CPU (%.0f ms of CPU in %.0f s)\n", used / (window_s * 10.0), used,
                window_s);
  }
  ipc::IpcShutdown(false);
  std::error_code ec;
  std::filesystem::remove_all(platform::ObjectsFolder(), ec);
  std::filesystem::remove_all(root, ec);
  std::printf("latency ratio shm channel / unix socket (64 B median): %.2f\n", ratio64);
  return 0;
}
