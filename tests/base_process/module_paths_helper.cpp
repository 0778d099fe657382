// Program started by the module-path tests under several names and folders. Writes what the
// running-program path services say about it, as one JSON object, to the file named by the
// environment variable HELPER_OUT.
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "src/base/shell/shell.h"

int main() {
  const char* out = std::getenv("HELPER_OUT");
  if (!out) return 2;
  nlohmann::json j = {
      {"path", base::GetModuleFilePath()},     {"cached", base::GetModulePathCached()},
      {"name", base::GetModuleFileNameOnly()}, {"stem", base::GetOwnExeStem()},
      {"directory", base::GetModuleDirectory()},
  };
  std::ofstream f(std::string(out) + ".tmp");
  f << j.dump() << "\n";
  f.close();
  return std::rename((std::string(out) + ".tmp").c_str(), out) == 0 ? 0 : 1;
}
