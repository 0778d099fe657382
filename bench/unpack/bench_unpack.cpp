// Unpack benchmark: one 7z archive (LZMA2, about 1 GiB unpacked in a few thousand files of
// mixed compressibility, made by the 7z program with its default multi-threaded settings)
// is unpacked by the install job's unpack step and, in the same run, by `7z x` and
// `bsdtar -xf`. Each tool runs as a child process of its own, so its wall time and its peak
// resident memory (wait4) are measured the same way. Children are started with fork and exec:
// a child started with vfork (posix_spawn) runs its first steps in the parent's memory, and
// the kernel carries that memory's peak into the child's figure. A forked child starts as a
// copy of this small process, whose resident memory at each start is printed as the floor
// of the figures. Each round runs the three in a rotating order, after the previous unpack's
// files were removed and synced; each figure is the median of the rounds (peak memory: the
// largest). The job's unpack step and `7z x` decode on as many threads (one per processor of
// the affinity, the library's default), both printed. Every unpack is checked against the
// archive's byte count before its folder is removed. The last line is the throughput of the
// job's unpack step divided by that of `7z x`.
//
//   bench_unpack                 the measuring process
//   bench_unpack --kit DIR NAME  the child that unpacks DIR/NAME.7z the way the job does
//                                (machine root, 7za.dll written out, UnzipComponent)
//
// Environment: MORVANE_BINARY_DIR (build tree; the archive is generated once into
// bench/unpack/cache there), BENCH_REPEAT (rounds, default 3), BENCH_MIB (unpacked size,
// default 1024), BENCH_FILES (default 3000).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/common/content_tree.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/process.h"
#include "src/global_config/global_config.h"
#include "src/impl/install_impl.h"
#include "src/product_env/product_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_content::kMiB;
// Changes whenever the generated content changes, so a stale cached archive is remade.
constexpr int kGeneratorVersion = 1;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Archive {
  std::string path;  // host path of NAME.7z
  uint64_t bytes = 0;
  uint64_t files = 0;
};

int RunQuiet(const std::vector<std::string>& argv, const std::string& cwd);

// Makes the archive when the cache has none of this generator version and size.
Archive EnsureArchive(const std::string& cache, uint64_t total, uint64_t files) {
  Archive a;
  a.path = cache + "/bench.7z";
  const std::string stamp_path = cache + "/bench.stamp";
  const std::string want = fmt::format("{} {} {}", kGeneratorVersion, total, files);
  {
    std::ifstream in(stamp_path);
    std::string have;
    uint64_t bytes = 0, count = 0;
    if (std::getline(in, have) && have == want && (in >> bytes >> count) && fs::exists(a.path)) {
      a.bytes = bytes;
      a.files = count;
      return a;
    }
  }
  fmt::print("generating the archive ({} MiB in {} files) into {} ...\n", total / kMiB, files, cache);
  std::fflush(stdout);
  const std::string src = cache + "/src";
  fs::remove_all(src);
  fs::remove(a.path);
  fs::remove(stamp_path);
  fs::create_directories(src);
  const uint64_t written = bench_content::MakeTree(src, total, files, 20240601);
  // The 7z program's defaults: LZMA2, level 5, every core.
  const auto start = Clock::now();
  if (RunQuiet({"/usr/bin/7z", "a", "-t7z", "-bd", a.path + ".part", "."}, src) != 0) {
    fmt::print(stderr, "7z could not make the archive\n");
    std::exit(1);
  }
  fs::rename(a.path + ".part", a.path);
  fs::remove_all(src);
  fmt::print("made in {:.1f} s, {} MiB packed\n",
             std::chrono::duration<double>(Clock::now() - start).count(), fs::file_size(a.path) / kMiB);
  a.bytes = written;
  a.files = files;
  std::ofstream(stamp_path) << want << "\n" << written << " " << files << "\n";
  return a;
}

// --- Children ---

struct Run {
  int status = -1;
  double seconds = 0;
  double user_seconds = 0;
  double system_seconds = 0;
  uint64_t max_rss_kib = 0;
  uint64_t parent_rss_kib = 0;  // this process's resident memory when it forked the child
};

// A field of /proc/self/status in KiB ("VmRSS:").
uint64_t OwnStatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, len, field) == 0) return std::strtoull(line.c_str() + len, nullptr, 10);
  return 0;
}

Run Spawn(const std::vector<std::string>& argv, const std::string& cwd, bool quiet) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  Run r;
  r.parent_rss_kib = OwnStatusKib("VmRSS:");
  const auto start = Clock::now();
  // fork, not vfork: the child's peak memory must not start from this process's peak.
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.user_seconds = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  r.system_seconds = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  r.max_rss_kib = static_cast<uint64_t>(usage.ru_maxrss);
  return r;
}

int RunQuiet(const std::vector<std::string>& argv, const std::string& cwd) { return Spawn(argv, cwd, true).status; }

// Bytes and files below `dir` (regular files only).
std::pair<uint64_t, uint64_t> Tally(const std::string& dir) {
  uint64_t bytes = 0, files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      bytes += it->file_size(ec);
      ++files;
    }
  }
  return {bytes, files};
}

// The job's unpack step, in the child: a machine root of its own, the 7-Zip library written
// out of the program's resources as the job writes it, then UnzipComponent.
class UnpackJob : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  int32_t Main() override { return 0; }
  void Cancel() override {}
  void Pause() override {}
  void Resume() override {}
};

int KitChild(const std::string& dir, const std::string& name, const std::string& out_parent,
             const std::string& machine_root) {
  ::setenv("MORVANE_MACHINE_ROOT", machine_root.c_str(), 1);
  if (!platform::EnsureMachineLayout()) return 3;
  ProductEnv::Instance().Init("Morvane");
  GConfig& c = GConfig::Instance();
  c.download_directory = platform::WindowsPath(dir);
  c.data_directory = platform::WindowsPath(out_parent);
  UnpackJob job(nullptr);
  if (!job.ReleaseUnzipTool()) return 4;
  const std::optional<data::ComponentName> checked = data::ComponentName::Parse(name);
  if (!checked) return 5;
  const data::Component component{.size = 0, .type = 0, .name = *checked, .url = "", .md5 = "", .version = ""};
  const std::string folder = ComponentFolder(c.data_directory, component.name);
  const auto start = Clock::now();
  const bool ok = job.UnzipComponent(component, folder);
  fmt::print("  (UnzipComponent {:.2f} s)\n", std::chrono::duration<double>(Clock::now() - start).count());
  if (!ok) {
    fmt::print(stderr, "unpack failed: {} {}\n", c.detail_code_0, c.error_message);
    return 6;
  }
  return 0;
}

struct Tool {
  std::string label;
  std::vector<std::string> argv;
  std::string out;  // host folder the files land in
  std::vector<Run> runs;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename Field>
double MedianOf(const std::vector<Run>& runs, Field field) {
  std::vector<double> v;
  for (const Run& r : runs) v.push_back(field(r));
  return Median(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--kit") return KitChild(argv[2], argv[3], argv[4], argv[5]);

  const std::string self = fs::canonical("/proc/self/exe").string();
  const char* bin_env = std::getenv("MORVANE_BINARY_DIR");
  const std::string base =
      bin_env && *bin_env ? std::string(bin_env) + "/bench/unpack" : fs::path(self).parent_path().string();
  const std::string cache = base + "/cache";
  const std::string scratch = base + "/scratch";
  fs::create_directories(cache);
  fs::remove_all(scratch);
  fs::create_directories(scratch);

  const uint64_t total = EnvNumber("BENCH_MIB", 1024) * kMiB;
  const uint64_t files = EnvNumber("BENCH_FILES", 3000);
  const int rounds = static_cast<int>(std::max<uint64_t>(1, EnvNumber("BENCH_REPEAT", 3)));
  const Archive archive = EnsureArchive(cache, total, files);

  // The archive read once, so every tool starts from a warm page cache.
  RunQuiet({"/bin/cat", archive.path}, "");

  const std::string kit_parent = scratch + "/kit";
  std::vector<Tool> tools = {
      {"job unpack step", {self, "--kit", cache, "bench", kit_parent, scratch + "/machine"},
       kit_parent + "/Component/bench", {}},
      {"7z x", {"/usr/bin/7z", "x", "-y", "-bd", "-o" + scratch + "/7z", archive.path}, scratch + "/7z", {}},
      {"bsdtar -xf", {"/usr/bin/bsdtar", "-xf", archive.path, "-C", scratch + "/bsdtar"}, scratch + "/bsdtar", {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < tools.size(); ++k) {
      Tool& t = tools[(k + static_cast<size_t>(round)) % tools.size()];
      fs::remove_all(t.out);
      fs::create_directories(t.label == "bsdtar -xf" ? t.out : scratch);
      ::sync();
      std::fflush(stdout);
      Run r = Spawn(t.argv, "", t.label != "job unpack step");
      const auto [bytes, count] = Tally(t.out);
      if (r.status != 0 || bytes != archive.bytes || count != archive.files) {
        fmt::print(stderr, "{}: exit {}, {} bytes in {} files (expected {} in {})\n", t.label, r.status, bytes, count,
                   archive.bytes, archive.files);
        return 1;
      }
      fmt::print("round {} {:<16} {:7.2f} s\n", round + 1, t.label, r.seconds);
      std::fflush(stdout);
      t.runs.push_back(r);
      fs::remove_all(t.out);
    }
  }
  fs::remove_all(scratch);

  fmt::print("\narchive: {} MiB unpacked in {} files, {} MiB packed (LZMA2, 7z defaults); median of {} "
             "rounds, peak RSS the largest\n",
             archive.bytes / kMiB, archive.files, fs::file_size(archive.path) / kMiB, rounds);
  double load[2] = {0, 0};
  ::getloadavg(load, 2);
  fmt::print("decoding threads: job unpack step {} (one per processor of its affinity), 7z x {} (the library's "
             "default, the same count), bsdtar -xf 1; {} processors online; load average {:.1f} (1 min), {:.1f} "
             "(5 min)\n",
             platform::AffinityProcessorCount(), platform::AffinityProcessorCount(), std::thread::hardware_concurrency(),
             load[0], load[1]);
  std::map<std::string, double> throughput;
  uint64_t floor_kib = 0;
  for (const Tool& t : tools) {
    const double seconds = MedianOf(t.runs, [](const Run& r) { return r.seconds; });
    const double mibs = static_cast<double>(archive.bytes) / static_cast<double>(kMiB) / seconds;
    uint64_t peak_kib = 0;
    double fastest = t.runs.front().seconds, slowest = fastest;
    for (const Run& r : t.runs) {
      peak_kib = std::max(peak_kib, r.max_rss_kib);
      floor_kib = std::max(floor_kib, r.parent_rss_kib);
      fastest = std::min(fastest, r.seconds);
      slowest = std::max(slowest, r.seconds);
    }
    throughput[t.label] = mibs;
    fmt::print("{:<16} {:8.1f} MiB/s  {:7.2f} s wall ({:.2f}..{:.2f})  {:6.2f} s user  {:6.2f} s system  peak RSS "
               "{:7.1f} MiB\n",
               t.label, mibs, seconds, fastest, slowest, MedianOf(t.runs, [](const Run& r) { return r.user_seconds; }),
               MedianOf(t.runs, [](const Run& r) { return r.system_seconds; }),
               static_cast<double>(peak_kib) / 1024.0);
  }
  fmt::print("peak RSS is each child's own (fork and exec); this process held at most {:.1f} MiB when it forked\n",
             static_cast<double>(floor_kib) / 1024.0);
  fmt::print("ratio bsdtar -xf / 7z x: {:.2f}\n", throughput["bsdtar -xf"] / throughput["7z x"]);
  fmt::print("throughput ratio job unpack step / 7z x: {:.2f}\n", throughput["job unpack step"] / throughput["7z x"]);
  return 0;
}
