// Writer process of the multi-process registry test: writes COUNT values into a key of its
// own and COUNT values into a key shared by every writer, then exits 0 when every write
// succeeded. Usage: registry_stress_writer ID COUNT (machine root from MORVANE_MACHINE_ROOT).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int id = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  const std::string own = "Software\\Stress\\Writer" + std::to_string(id);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    uint64_t v = static_cast<uint64_t>(id) * 1000000u + static_cast<uint64_t>(i);
    if (uint32_t e = platform::RegWriteQword(platform::RegHive::kCurrentUser, own,
                                             "v" + std::to_string(i), v)) {
      std::fprintf(stderr, "writer %d value %d own key: error %u\n", id, i, e);
      ++failures;
    }
    if (uint32_t e = platform::RegWriteString(platform::RegHive::kCurrentUser,
                                              "Software\\Stress\\Shared",
                                              "w" + std::to_string(id) + "_" + std::to_string(i),
                                              std::to_string(v))) {
      std::fprintf(stderr, "writer %d value %d shared key: error %u\n", id, i, e);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
