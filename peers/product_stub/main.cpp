// A stand-in for one of the product's programs (a component's Setup.exe, Uninstall.exe,
// MorvaneStore.exe, the context-menu app, regsvr32). It reads "<its own host path>.peer.json"
// when present:
//   {"record": "/host/path/starts.jsonl", "exit_code": 0, "delay_ms": 0, "wait_file": "/host/path",
//    "place": [{"from": "name beside me", "to": "/host/folder"}],
//    "registry": [{"hive": "HKCU" or "HKLM", "key": "SOFTWARE\\...", "name": "Version", "value": "3.0"}],
//    "hold_mutex": "Global\\name", "mutex_after_file": "/host/path", "yield_to_holder": false}
// appends one JSON line {"program": <file name>, "argv": [...], "cwd": ..., "pid": ...} to the record
// file for each start, copies each "place" file (with its .peer.json) into its folder and
// writes each "registry" text value into the simulated machine's registry, as a component's
// setup puts the component's programs in place and records its version (a file it cannot
// write ends it at once with 1, the file named on its error output), waits the delay (and,
// with "wait_file", until that host file exists, at most two minutes: a setup held as long as
// a test needs) and exits with the code. With "hold_mutex" it holds that named mutex from its
// start to its end, as an installer holds its single-instance mutex; with "mutex_after_file"
// (a host path) it takes it only once that file exists, as an installer slow to start; with
// "yield_to_holder" true it ends at once with 0 when another process held the mutex already,
// as an installer's start-up does. Without the file it records nothing and exits with 0.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/core/error_text.h"
#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/mutex/held_mutex.h"
#include "src/base/registry/registry.h"

namespace {

// The exit code of a setup that could not write a file it places.
constexpr int kCannotWrite = 1;

}  // namespace

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
  nlohmann::json config = nlohmann::json::object();
  std::ifstream in(exe + ".peer.json");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    config = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!config.is_object()) config = nlohmann::json::object();
  }
  // Waits until the host file exists, at most two minutes.
  auto wait_for_file = [](const std::string& gate) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::access(gate.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  platform::HeldMutex held;
  bool held_elsewhere = false;
  const bool late_mutex = config.contains("mutex_after_file") && config["mutex_after_file"].is_string();
  auto take_mutex = [&] {
    if (config.contains("hold_mutex") && config["hold_mutex"].is_string())
      held_elsewhere = held.Create(config["hold_mutex"].get<std::string>()) == 183;
  };
  if (!late_mutex) take_mutex();
  if (config.contains("record") && config["record"].is_string()) {
    nlohmann::json line;
    line["program"] = exe.substr(exe.find_last_of('/') + 1);
    line["argv"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) line["argv"].push_back(argv[i]);
    char cwd[PATH_MAX] = {};
    line["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    line["pid"] = ::getpid();
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = ::open(config["record"].get<std::string>().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  if (config.contains("place") && config["place"].is_array()) {
    namespace fs = std::filesystem;
    const fs::path here = fs::path(exe).parent_path();
    // As a real setup, one that cannot write a file it places fails at once and says which.
    auto cannot_write = [](const std::string& path, uint32_t code) {
      std::fprintf(stderr, "cannot write %s (error %u: %s)\n", path.c_str(), code,
                   std::string(platform::SystemErrorText(code)).c_str());
      return kCannotWrite;
    };
    for (const auto& p : config["place"]) {
      if (!p.is_object() || !p.value("from", nlohmann::json()).is_string() || !p.value("to", nlohmann::json()).is_string())
        continue;
      const std::string from = p["from"].get<std::string>();
      const std::string to = platform::WindowsPath(p["to"].get<std::string>());
      if (const uint32_t rc = platform::CreateDirectories(to)) return cannot_write(to, rc);
      for (const std::string& name : {from, from + ".peer.json"}) {
        std::error_code ec;
        if (!fs::exists(here / name, ec)) continue;
        const std::string target = platform::JoinPath(to, name);
        if (const uint32_t rc = platform::CopyFileTo(platform::WindowsPath((here / name).string()), target, false))
          return cannot_write(target, rc);
      }
    }
  }
  if (config.contains("registry") && config["registry"].is_array()) {
    for (const auto& r : config["registry"]) {
      if (!r.is_object()) continue;
      const auto hive = r.value("hive", std::string()) == "HKLM" ? platform::RegHive::kLocalMachine
                                                                   : platform::RegHive::kCurrentUser;
      base::WriteRegString(hive, r.value("key", std::string()), r.value("name", std::string()),
                           r.value("value", std::string()));
    }
  }
  if (late_mutex) {
    wait_for_file(config["mutex_after_file"].get<std::string>());
    take_mutex();
  }
  // As an installer whose start-up finds another one holding the installation: it ends at
  // once with 0.
  if (held_elsewhere && config.value("yield_to_holder", false)) return 0;
  const int delay = config.value("delay_ms", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (config.contains("wait_file") && config["wait_file"].is_string()) wait_for_file(config["wait_file"].get<std::string>());
  return config.value("exit_code", 0);
}
