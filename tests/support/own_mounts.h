// Small and read-only file systems for a test, in a mount namespace of its own. The body runs
// on a thread of its own whose namespace is private: the tmpfs mounts it makes are seen by
// that thread and by the programs it starts (a child takes its namespace from the thread that
// forks it), never by the rest of the test process or the machine, and they go with the
// namespace once the thread and those programs have ended.
//
//   if (auto why = testing_support::OwnMountsUnavailable()) GTEST_SKIP() << *why;
//   testing_support::RunWithOwnMounts([&] {
//     ASSERT_EQ(testing_support::MountTmpfs(folder, 3 << 20), 0);
//     ... start programs, look at what they left in `folder` ...
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// Why a private mount namespace with a tmpfs in it cannot be made here (no CAP_SYS_ADMIN, a
// container that forbids it), or none when it can: tried once on a thread of its own.
std::optional<std::string> OwnMountsUnavailable();
// Runs `body` on a new thread in a new private mount namespace and waits for it. A failure to
// make the namespace is a test failure (check OwnMountsUnavailable first).
void RunWithOwnMounts(const std::function<void()>& body);
// On a thread of RunWithOwnMounts: a tmpfs of `bytes` (rounded up to whole pages) at the host
// folder, created when missing; read-only when asked. 0, or the errno of the failure.
int MountTmpfs(const std::string& host_folder, uint64_t bytes, bool read_only = false);
// Changes the size and the read-only flag of the tmpfs at the host folder; its files stay.
int RemountTmpfs(const std::string& host_folder, uint64_t bytes, bool read_only = false);

}  // namespace testing_support
