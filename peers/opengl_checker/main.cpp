// Stand-in for the product's "opengl_checker.exe": it exits with the code the machine fact
// "/opengl_checker/exit_code" gives (default 0) and appends one line to
// "opengl_checker_runs.txt" in the machine root, so tests can count its runs.
#include <fstream>

#include "platform/core/machine.h"

int main() {
  {
    std::ofstream runs(platform::MachineRoot() + "/opengl_checker_runs.txt", std::ios::app);
    runs << "run\n";
  }
  auto code = platform::FactAt("/opengl_checker/exit_code", 0);
  return code.is_number_integer() ? static_cast<int>(code.get<int64_t>()) : 0;
}
