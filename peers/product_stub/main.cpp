// A stand-in for one of the product's programs (a component's Setup.exe, Uninstall.exe,
// MorvaneStore.exe, the context-menu app, regsvr32). It reads "<its own host path>.peer.json"
// when present:
//   {"record": "/host/path/starts.jsonl", "exit_code": 0, "delay_ms": 0}
// appends one JSON line {"program": <file name>, "argv": [...], "cwd": ..., "pid": ...} to the record
// file for each start, waits the delay and exits with the code. Without the file it records
// nothing and exits with 0.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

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
  const int delay = config.value("delay_ms", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return config.value("exit_code", 0);
}
