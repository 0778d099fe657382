/*
 * Makes tmpfs mounts seen only by one thread and the programs it starts, by giving that thread a
 * private mount namespace. The probe and the runner each do this on a fresh thread that they join,
 * so the caller's namespace never changes. MountTmpfs and RemountTmpfs share one mount helper and
 * differ only by the remount flag.
 */
#include "tests/support/own_mounts.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support {

namespace {

// Gives the calling thread a mount namespace of its own in which no mount or unmount
// reaches the namespace it came from. 0, or the errno of the failing step.
int PrivateNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // Marks every mount private and recursive, so mounts made from here on do not propagate back to
  // the namespace the thread came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return 0;
}

int MountAt(const std::string& host_folder, uint64_t bytes, bool read_only, unsigned long flags) {
  std::error_code ec;
  std::filesystem::create_directories(host_folder, ec);
  if (ec) return ec.value();
  // For 3 << 20 bytes the options read "size=3145728,mode=0755".
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", host_folder.c_str(), "tmpfs", flags | (read_only ? MS_RDONLY : 0), options.c_str()) != 0)
    return errno;
  return 0;
}

}  // namespace

std::optional<std::string> OwnMountsUnavailable() {
  std::optional<std::string> why;
  std::thread([&] {
    if (int err = PrivateNamespace()) {
      why = std::string("no private mount namespace: ") + std::strerror(err);
      return;
    }
    char folder[] = "/tmp/morvane-mounts-XXXXXX";
    if (!::mkdtemp(folder)) {
      why = std::string("no folder to mount on: ") + std::strerror(errno);
      return;
    }
    // A 1 MiB trial mount; the folder is detached and removed whether or not the mount succeeded.
    if (int err = MountTmpfs(folder, 1 << 20)) why = std::string("no tmpfs mount: ") + std::strerror(err);
    ::umount2(folder, MNT_DETACH);
    ::rmdir(folder);
  }).join();
  return why;
}

void RunWithOwnMounts(const std::function<void()>& body) {
  std::thread([&] {
    const int err = PrivateNamespace();
    // A failing assertion returns from this lambda only, so `body` is skipped and the test is
    // marked failed.
    ASSERT_EQ(err, 0) << "no private mount namespace: " << std::strerror(err);
    body();
  }).join();
}

int MountTmpfs(const std::string& host_folder, uint64_t bytes, bool read_only) {
  return MountAt(host_folder, bytes, read_only, 0);
}

int RemountTmpfs(const std::string& host_folder, uint64_t bytes, bool read_only) {
  return MountAt(host_folder, bytes, read_only, MS_REMOUNT);
}

}  // namespace testing_support
