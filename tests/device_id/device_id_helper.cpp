// Program the device-identifier tests start several times at once: it waits for the start
// file (its first argument, a host path; "-" starts at once), makes the process's device
// identifier with the take-over wait of its second argument (milliseconds), writes
// {"id", "generated"} to the file named by HELPER_OUT and, when a third argument names a
// finish file, keeps running until that file exists.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "report_sdk/src/report/device_id/device_id.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string start = argv[1];
  const std::string finish = argc > 3 ? argv[3] : "-";
  struct stat st;
  auto wait_for = [&st](const std::string& file) {
    while (file != "-" && ::stat(file.c_str(), &st) != 0) std::this_thread::yield();
  };
  wait_for(start);
  ZvmMacID::DeviceIdTimings timings;
  timings.takeover_after = std::chrono::milliseconds(std::atoi(argv[2]));
  const std::string& id = ZvmMacID::InitDeviceIdWith(timings);
  nlohmann::json j = {{"id", id}, {"generated", ZvmMacID::DeviceIdGeneratedHere()}};
  const char* out = std::getenv("HELPER_OUT");
  if (!out) {
    std::printf("%s\n", j.dump().c_str());
    return 0;
  }
  {
    std::ofstream f(std::string(out) + ".tmp");
    f << j.dump() << "\n";
  }
  if (std::rename((std::string(out) + ".tmp").c_str(), out) != 0) return 1;
  while (finish != "-" && ::stat(finish.c_str(), &st) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}
