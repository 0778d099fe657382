// The writable-drive probe against what may already stand at its name in a drive's root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/machine_facts/machine_facts.h"
#include "tests/startup/startup_fixture.h"

namespace {

namespace fs = std::filesystem;

// Puts a drive D in place and works out the host path of the probe file in its root.
class MachineFactsReviewTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    startup_test::AddDrive({'D'});
    probe_host_ = platform::HostPath("D:\\") + "/morvane_temp.txt";
  }
  bool NothingAtProbe() const {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the probe's name still counts as
    // present.
    return fs::symlink_status(probe_host_, ec).type() == fs::file_type::not_found;
  }
  std::string probe_host_;
};

TEST_F(MachineFactsReviewTest, ProbeDoesNotWriteThroughALinkAtItsName) {
  ASSERT_EQ(platform::WriteFileBytes("C:\\outside.txt", "keep"), 0u);
  // The drive must still read writable while the outside file keeps its text and the link is
  // removed.
  fs::create_symlink(platform::HostPath("C:\\outside.txt"), probe_host_);
  EXPECT_TRUE(IsDriveWritable('D'));
  std::string text;
  ASSERT_EQ(platform::ReadFileBytes("C:\\outside.txt", text), 0u);
  EXPECT_EQ(text, "keep");
  EXPECT_TRUE(NothingAtProbe());

  // A link to a folder counts as the folder: no probe, nothing written behind it.
  platform::CreateDirectories("C:\\elsewhere");
  fs::create_symlink(platform::HostPath("C:\\elsewhere"), probe_host_);
  EXPECT_FALSE(IsDriveWritable('D'));
  EXPECT_TRUE(platform::ListDirectory("C:\\elsewhere").empty());
}

TEST_F(MachineFactsReviewTest, ProbeDoesNotWaitOnANamedPipeAtItsName) {
  ASSERT_EQ(::mkfifo(probe_host_.c_str(), 0600), 0);
  // A writer's open on a FIFO blocks until a reader comes, so the probe runs on another thread and
  // is given 60 seconds.
  auto result = std::async(std::launch::async, [] { return IsDriveWritable('D'); });
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the blocked writer go before failing.
    int fd = ::open(probe_host_.c_str(), O_RDONLY | O_NONBLOCK);
    // The read end opened just above lets a writer stuck in its open return, so this wait ends.
    result.wait();
    if (fd >= 0) ::close(fd);
    FAIL() << "the probe waited on the pipe";
  }
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(NothingAtProbe());
}

TEST_F(MachineFactsReviewTest, FolderAtTheProbesNameMakesTheDriveUnwritableAndStays) {
  // The probe must neither count this folder as a write nor delete it.
  ASSERT_EQ(platform::CreateDirectories("D:\\morvane_temp.txt"), 0u);
  EXPECT_FALSE(IsDriveWritable('D'));
  EXPECT_TRUE(platform::IsDirectory("D:\\morvane_temp.txt"));
}

}  // namespace
