// Notices to the shell of the simulated machine (SHChangeNotify). There is no shell to
// refresh: each notice is appended as one line to "shell_events.txt" in the machine root,
// where tests and people can see it. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr int32_t kShcneAssocChanged = 0x08000000;
constexpr uint32_t kShcnfDword = 0x0003;
constexpr uint32_t kShcnfFlush = 0x1000;

void ShellChangeNotify(int32_t event_id, uint32_t flags);
// The notices so far, oldest first ("assoc_changed flags=0x1003").
std::vector<std::string> ShellEvents();

}  // namespace platform
