/*
 * Records shell change notifications as lines appended to shell_events.txt in the machine root,
 * and reads them back. Each call opens the file in append mode and writes one line. A failed open
 * drops the event without an error.
 */
#include "platform/shell/shell_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "platform/core/machine.h"

namespace platform {

namespace {
std::string EventsFile() { return MachineRoot() + "/shell_events.txt"; }
}  // namespace

void ShellChangeNotify(int32_t event_id, uint32_t flags) {
  // Events other than association changes are named by hex id; an id of 8 with flags 4096 gives
  // "event_0x8 flags=0x1000".
  const std::string name = event_id == kShcneAssocChanged ? "assoc_changed" : fmt::format("event_0x{:X}", event_id);
  const std::string line = fmt::format("{} flags=0x{:X}\n", name, flags);
  int fd = ::open(EventsFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::vector<std::string> ShellEvents() {
  std::vector<std::string> out;
  std::ifstream in(EventsFile());
  // A missing file yields an empty list; blank lines are skipped.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace platform
