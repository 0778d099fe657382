/*
 * Checks the machine-facts functions against a simulated machine. Each test adds drives through
 * the fixture or sets facts with platform::SetFact, then calls one function and compares what it
 * returns. Drive choice and sorting, the writable probe, physical-disk lookups, OS and processor
 * facts and two image facts are covered. The last group puts links, pipes and folders at the probe
 * file's name to check that the probe neither follows nor waits on them, and removes what it made.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <future>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/registry/registry.h"
#include "src/base/registry/registry.h"
#include "src/product_env/product_env.h"
#include "src/machine_facts/machine_facts.h"
#include "tests/startup/startup_fixture.h"
#include "platform/core/paths.h"

namespace {

using startup_test::AddDrive;
// 2^30 bytes; every drive size below is written as a multiple of it.
constexpr uint64_t kOneGiB = 1ull << 30;

class MachineFactsTest : public testing_support::MachineTest {};

TEST_F(MachineFactsTest, OnlyFixedNtfsOrRefsDrivesAreListed) {
  AddDrive({'C', "NTFS", "fixed", "NVMe", true, 50 * kOneGiB, 100 * kOneGiB});
  AddDrive({'D', "FAT32", "fixed", "SATA", false, 500 * kOneGiB, 900 * kOneGiB});
  AddDrive({'E', "exFAT", "fixed", "SATA", false, 500 * kOneGiB, 900 * kOneGiB});
  AddDrive({'F', "ReFS", "fixed", "SATA", false, 10 * kOneGiB, 20 * kOneGiB});
  AddDrive({'G', "NTFS", "removable", "USB", false, 10 * kOneGiB, 20 * kOneGiB});
  // The argument is the free-space bar for `enough`: C has 50 GiB and passes, F has 10 GiB and
  // fails. D and E drop out by file system and G by its removable type, leaving two drives in
  // letter order.
  auto disks = EnumerateDisks(20 * kOneGiB);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].root, "C:/");
  EXPECT_TRUE(disks[0].system);
  EXPECT_TRUE(disks[0].ssd);
  EXPECT_TRUE(disks[0].enough);
  EXPECT_EQ(disks[0].free_bytes, 50 * kOneGiB);
  EXPECT_EQ(disks[0].total_bytes, 100 * kOneGiB);
  EXPECT_EQ(disks[1].root, "F:/");
  EXPECT_FALSE(disks[1].system);
  EXPECT_FALSE(disks[1].enough);
  EXPECT_FALSE(IsNtfsOrRefs('D'));
  EXPECT_FALSE(IsNtfsOrRefs('c'));  // lower case is never NTFS or ReFS
  EXPECT_TRUE(IsNtfsOrRefs('C'));
}

// Only NTFS fixed drives off the USB bus compete here. F has the most free space but sits on USB,
// and G is FAT32, so D and E tie at 30 GiB and E wins.
TEST_F(MachineFactsTest, LargestFreeDrivePrefersTheLaterLetterOnATie) {
  AddDrive({'C', "NTFS", "fixed", "NVMe", true, 10 * kOneGiB, 100 * kOneGiB});
  AddDrive({'D', "NTFS", "fixed", "SATA", false, 30 * kOneGiB, 100 * kOneGiB});
  AddDrive({'E', "NTFS", "fixed", "SATA", false, 30 * kOneGiB, 100 * kOneGiB});
  AddDrive({'F', "NTFS", "fixed", "USB", false, 90 * kOneGiB, 100 * kOneGiB});
  AddDrive({'G', "FAT32", "fixed", "SATA", false, 90 * kOneGiB, 100 * kOneGiB});
  auto pick = PickLargestFreeDrive();
  EXPECT_EQ(pick.letter, 'E');
  EXPECT_EQ(pick.free_bytes, 30 * kOneGiB);
  // The probe file is gone again.
  EXPECT_FALSE(platform::PathExists("E:\\morvane_temp.txt"));
}

// With no qualifying drive the pick falls back to letter C with nothing free.
TEST_F(MachineFactsTest, NoEligibleDriveGivesCWithZeroBytes) {
  AddDrive({'C', "FAT32"});
  auto pick = PickLargestFreeDrive();
  EXPECT_EQ(pick.letter, 'C');
  EXPECT_EQ(pick.free_bytes, 0u);
}

TEST_F(MachineFactsTest, ReadOnlyRootIsNotWritableAndLeavesNoProbe) {
  AddDrive({'D'});
  // A read-only root must report unwritable without the probe file being left behind. A letter
  // with no drive at all also reports false.
  platform::SetFact("/drives/D/read_only", true);
  EXPECT_FALSE(IsDriveWritable('D'));
  EXPECT_FALSE(platform::PathExists("D:\\morvane_temp.txt"));
  AddDrive({'E'});
  EXPECT_TRUE(IsDriveWritable('E'));
  EXPECT_FALSE(IsDriveWritable('Q'));  // no such drive
}

TEST_F(MachineFactsTest, VolumeOverSeveralDisksHasNoPhysicalDrive) {
  AddDrive({'D', "NTFS", "fixed", "USB", true});
  EXPECT_EQ(GetPhysicalDrivePath("D:/"), "\\\\.\\PhysicalDrive1");
  EXPECT_TRUE(IsSolidStateDrive("D:/"));
  EXPECT_TRUE(IsUsbDisk("D:/"));
  // Once the volume spans disks there is no single physical drive, so the SSD and USB queries turn
  // false even though the drive's facts say both.
  platform::SetFact("/drives/D/spans_disks", true);
  EXPECT_EQ(GetPhysicalDrivePath("D:/"), "");
  EXPECT_FALSE(IsSolidStateDrive("D:/"));
  EXPECT_FALSE(IsUsbDisk("D:/"));
  EXPECT_EQ(GetPhysicalDrivePath(""), "");
}

// The DiskInfo initializers read root, an unused 0, free space, system, SSD, USB and enough.
// Expected order: B and C (enough, not USB, 50 before 10 free), then D (enough but USB), then A
// (an SSD, but not enough).
TEST_F(MachineFactsTest, SortOrdersByEnoughThenSsdThenNonUsbThenFreeSpace) {
  std::vector<DiskInfo> list = {
      {"A:/", 0, 100, false, true, false, false},   // SSD without enough space
      {"B:/", 0, 50, false, false, false, true},    // HDD with enough
      {"C:/", 0, 10, true, false, false, true},     // system HDD with enough, less free
      {"D:/", 0, 500, false, false, true, true},    // USB HDD with enough
  };
  SortDiskList(list, false);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].root, "B:/");
  EXPECT_EQ(list[1].root, "C:/");
  EXPECT_EQ(list[2].root, "D:/");
  EXPECT_EQ(list[3].root, "A:/");

  // With true as the second argument the system drive C goes after D despite 90 against 10 free;
  // with false it leads on free space.
  std::vector<DiskInfo> sys = {{"C:/", 0, 90, true, false, false, true},
                               {"D:/", 0, 10, false, false, false, true}};
  SortDiskList(sys, true);
  EXPECT_EQ(sys[0].root, "D:/");
  SortDiskList(sys, false);
  EXPECT_EQ(sys[0].root, "C:/");
}

TEST_F(MachineFactsTest, ArchitectureNamesFollowTheWow64Query) {
  platform::SetFact("/os/native_architecture", "ARM64");
  // A true argument reports the native name as set; a false one gave "x64" for the same ARM64
  // setting, and "Unknown" for a name the function does not map.
  EXPECT_EQ(GetNativeArchName(true), "ARM64");
  EXPECT_EQ(GetNativeArchName(false), "x64");
  platform::SetFact("/os/native_architecture", "x86");
  EXPECT_EQ(GetNativeArchName(true), "x86");
  platform::SetFact("/os/native_architecture", "MIPS");
  EXPECT_EQ(GetNativeArchName(false), "Unknown");
}

TEST_F(MachineFactsTest, OsVersionAndWindows7) {
  // The simulated machine starts at 10.0.19045.
  EXPECT_EQ(GetOsVersion(), "10.0.19045");
  EXPECT_FALSE(IsWindows7());
  platform::SetFact("/os/major", 6);
  platform::SetFact("/os/minor", 1);
  // Only the low 16 bits of the build show: 0x10000 + 7601 = 73137 is reported as 7601, which
  // makes this Windows 7.
  platform::SetFact("/os/build", 0x10000 + 7601);
  EXPECT_EQ(GetOsVersion(), "6.1.7601");
  EXPECT_TRUE(IsWindows7());
}

TEST_F(MachineFactsTest, BoardMakerLosesBlanksLineEndsAndTheHeading) {
  platform::SetFact("/board_vendor", "Manufacturer  \r\nASUSTeK COMPUTER INC.\r\n");
  // The heading line, every space and the CR LF pairs are dropped, so the maker's words run
  // together; an empty value stays empty.
  EXPECT_EQ(GetBaseBoardManufacturer(), "ASUSTeKCOMPUTERINC.");
  platform::SetFact("/board_vendor", "");
  EXPECT_EQ(GetBaseBoardManufacturer(), "");
}

TEST_F(MachineFactsTest, ProcessorFactsAreConsistent) {
  CpuInfo cpu = GetCpuInfo();
  EXPECT_GE(cpu.vendor, 0);
  EXPECT_LE(cpu.vendor, 3);
  int capable = IsCpuVirtualizationCapable();
  // Capability is -1 exactly when the vendor code is neither 1 nor 2.
  EXPECT_EQ(capable == -1, cpu.vendor != 1 && cpu.vendor != 2);
  EXPECT_EQ(IsHyperVEnabled(), IsHyperVEnabled());  // cached
  const auto& basics = GetMachineBasics();
  EXPECT_GT(basics.logical_processors, 0);
  EXPECT_GT(basics.memory_gib, 0);
  EXPECT_EQ(basics.os_version, "10.0.19045");
}

}  // namespace

namespace {

class ImageFactsTest : public testing_support::MachineTest {};

// A value stored with the DWORD registry type reads as 0.
TEST_F(ImageFactsTest, VdiDiscTypeOnlyFromAQwordAndCachedOnceFound) {
  ProductEnv::Instance().Init("Morvane");
  const char* key = "SOFTWARE\\Veltrix\\Morvane";
  // A REG_DWORD does not count.
  platform::RegSetValue(platform::RegHive::kLocalMachine, key, "VDIImageDiscType", platform::kRegDword,
                        std::string("\x05\x00\x00\x00", 4));
  EXPECT_EQ(GetVdiImageDiscType(), 0u);
  base::WriteRegDword(platform::RegHive::kLocalMachine, key, "VDIImageDiscType", 0x100000003ull);
  // After a 0 result the next call read the registry again, so 0 is not cached, while the found 3
  // is kept even after 9 is written.
  EXPECT_EQ(GetVdiImageDiscType(), 3u);  // the low 32 bits
  base::WriteRegDword(platform::RegHive::kLocalMachine, key, "VDIImageDiscType", 9);
  EXPECT_EQ(GetVdiImageDiscType(), 3u);  // kept once found
}

TEST_F(ImageFactsTest, ImageDiskBusTypeFromTheImageFoldersDrive) {
  startup_test::AddDrive({'D', "NTFS", "fixed", "NVMe", true});
  // The result follows the bus fact of the folder's drive: NVMe gives 17 and USB gives 7, while an
  // unknown drive or an empty path gives 0.
  EXPECT_EQ(GetImageDiskBusType("D:\\Program Files\\Veltrix\\Morvane\\Image"), 17u);
  startup_test::AddDrive({'E', "NTFS", "fixed", "USB"});
  EXPECT_EQ(GetImageDiskBusType("E:\\x"), 7u);
  EXPECT_EQ(GetImageDiskBusType("Q:\\x"), 0u);
  EXPECT_EQ(GetImageDiskBusType(""), 0u);
}

}  // namespace

// The writable-drive probe against what may already stand at its name in a drive's root.
namespace {

namespace fs = std::filesystem;

// Puts a drive D in place and works out the host path of the probe file in its root.
class WritableProbeTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    startup_test::AddDrive({'D'});
    probe_host_ = platform::HostPath("D:\\") + "/morvane_temp.txt";
  }
  bool NothingAtProbe() const {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the probe's name still counts as
    // something there.
    return fs::symlink_status(probe_host_, ec).type() == fs::file_type::not_found;
  }
  std::string probe_host_;
};

TEST_F(WritableProbeTest, ProbeDoesNotWriteThroughALinkAtItsName) {
  ASSERT_EQ(platform::WriteFileBytes("C:\\outside.txt", "keep"), 0u);
  // A link to a file outside the drive stands at the probe's name; the drive still reports
  // writable, the outside file keeps "keep", and the link itself is gone afterwards.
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

TEST_F(WritableProbeTest, ProbeDoesNotWaitOnANamedPipeAtItsName) {
  ASSERT_EQ(::mkfifo(probe_host_.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader appears, so the probe runs on another thread
  // and is given 60 seconds.
  auto result = std::async(std::launch::async, [] { return IsDriveWritable('D'); });
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the blocked writer go before failing.
    int fd = ::open(probe_host_.c_str(), O_RDONLY | O_NONBLOCK);
    // The non-blocking read end just opened lets a writer stuck in its open return, so this wait
    // ends.
    result.wait();
    if (fd >= 0) ::close(fd);
    FAIL() << "the probe waited on the pipe";
  }
  // The pipe counts as writable and is removed like any other probe leftover.
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(NothingAtProbe());
}

TEST(WritableProbeText, IsTheBrandLineInUtf16WithItsZero) {
  const std::u16string text = u"维创移动应用引擎｜Powered by Arvion® Layer Technology and Pellora";
  std::string expected;
  for (char16_t c : text) {
    // UTF-16 little-endian: low byte first, then high byte.
    expected.push_back(static_cast<char>(c & 0xFF));
    expected.push_back(static_cast<char>(c >> 8));
  }
  expected.append(2, '\0');
  // 114 bytes is 56 UTF-16 units of 2 bytes each plus the 2-byte terminating zero.
  EXPECT_EQ(expected.size(), 114u);
  EXPECT_EQ(WritableProbeBytes(), expected);
}

TEST_F(WritableProbeTest, FolderAtTheProbesNameMakesTheDriveUnwritableAndStays) {
  // A folder at the probe's name makes the drive report unwritable, and the probe must not delete
  // that folder.
  ASSERT_EQ(platform::CreateDirectories("D:\\morvane_temp.txt"), 0u);
  EXPECT_FALSE(IsDriveWritable('D'));
  EXPECT_TRUE(platform::IsDirectory("D:\\morvane_temp.txt"));
}

}  // namespace
