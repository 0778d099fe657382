// A whole first install whose component download takes the WinHTTP fallback on a fresh
// machine, with the installer's address space limited below the size of the archive: the
// service refuses libcurl, so the segmented downloader never starts a slice (and never makes
// the download folder), and the fallback downloads the store's archive, writing it as it
// arrives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/paths.h"
#include "src/base/text/md5.h"
#include "tests/integration/first_install_fixture.h"
#include "tests/integration/installer_run.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

// The address space the installer may have, and the store's archive (stored, so as large as
// its payload), larger than all of it. The installer runs in some 220 MiB of address space
// when the allocator keeps one arena: each further arena reserves 64 MiB, which would take
// the limit's room from the threads' stacks.
constexpr uint64_t kAddressSpaceBytes = 320ull << 20;
constexpr size_t kPayloadBytes = 352u << 20;
constexpr const char* kOneArena = "GLIBC_TUNABLES=glibc.malloc.arena_max=1";

class LowMemoryInstall : public integration::FirstInstall {
 protected:
  void SetUp() override {
    store_payload_bytes_ = kPayloadBytes;
    Start({});
  }
};

TEST_F(LowMemoryInstall, TheFallbackDownloadsAnArchiveLargerThanTheInstallersAddressSpace) {
  const std::string archive = archives_ + "/MorvaneStore.7z";
  ASSERT_GT(fs::file_size(archive), kAddressSpaceBytes);
  peer_->SetFault({{"endpoint", "archives"}, {"kind", "status"}, {"status", 403}, {"transport", "curl"}});
  const std::string exe = integration::StampInstaller(integration::kFirstInstallStamp);
  ASSERT_FALSE(exe.empty());

  testing_support::ChildOptions options;
  options.address_space_limit = kAddressSpaceBytes;
  options.environment = {kOneArena};
  const pid_t pid = testing_support::StartChild({platform::HostPath(exe), "--engine-type", "1"}, options);
  ASSERT_GT(pid, 0);
  const auto rc = integration::WaitProgram(pid, 300);
  log_ = integration::ReadInstallLog();
  ASSERT_EQ(rc, 0) << log_;

  // Every archive came through the fallback, each in one request, whole.
  size_t fallback = 0;
  for (const auto& r : peer_->Requests("archives")) {
    if (r["transport"] != "winhttp") continue;
    ++fallback;
    EXPECT_EQ(r["status"], 200) << r.dump();
    if (r["path"] == "/archives/MorvaneStore.7z") {
      EXPECT_EQ(r["body_bytes"], fs::file_size(archive));
    }
  }
  EXPECT_EQ(fallback, 2u);
  EXPECT_TRUE(integration::LogLines(log_, "winhttp download error").empty()) << log_;
  // The archive's MD5 was checked against the list's, and its payload unpacked whole.
  EXPECT_EQ(integration::LogLines(log_, "download success MorvaneStore").size(), 1u) << log_;
  std::vector<std::string> payloads;
  for (const auto& entry : fs::recursive_directory_iterator(machine_.host() + "/drives/C"))
    if (entry.path().filename() == "payload.bin") payloads.push_back(entry.path().string());
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(base::Md5HexOfFile(platform::WindowsPath(payloads[0])),
            base::Md5HexOfFile(platform::WindowsPath(work_ + "/src/MorvaneStore/payload.bin")));
  EXPECT_EQ(Starts("Setup.exe").size(), 2u);
}

}  // namespace
