// Test helper started by the process tests. Environment:
//   HELPER_OUT    file to which its argv is written as one JSON array (then "\n")
//   HELPER_MUTEX  name of a held mutex to create; "created"/"exists" is appended to HELPER_OUT
//   HELPER_SLEEP_MS  sleep this long before exiting
//   HELPER_EXIT   exit code
//   HELPER_FDS_OUT  file to which the descriptors it was started with, above stdio, are
//                 written as one JSON array
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/mutex/held_mutex.h"

int main(int argc, char** argv) {
  if (const char* fds_out = std::getenv("HELPER_FDS_OUT")) {
    // Read before anything of its own is opened.
    nlohmann::json fds = nlohmann::json::array();
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) fds.push_back(fd);
      }
      ::closedir(d);
    }
    std::ofstream(fds_out) << fds.dump();
  }
  const char* out = std::getenv("HELPER_OUT");
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  platform::HeldMutex mutex;
  std::string mutex_state;
  if (const char* name = std::getenv("HELPER_MUTEX"))
    mutex_state = mutex.Create(name) == 0 ? "created" : "exists";
  if (out) {
    std::ofstream f(std::string(out) + ".tmp");
    f << args.dump() << "\n";
    if (!mutex_state.empty()) f << mutex_state << "\n";
    f.close();
    std::rename((std::string(out) + ".tmp").c_str(), out);
  }
  if (const char* ms = std::getenv("HELPER_SLEEP_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  const char* code = std::getenv("HELPER_EXIT");
  return code ? std::atoi(code) : 0;
}
