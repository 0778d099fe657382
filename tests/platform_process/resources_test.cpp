/*
 * Checks the resource and version-record readers against files on the host and on the simulated
 * machine. Resource lookups are compared byte for byte with the data files and the built helper
 * program embedded from them, and their error codes tell an unknown id from an unknown type. The
 * module path must be a drive-letter path to this test executable and agree with the module found
 * from an address inside it. Version-record tests use the machine fixture, build or copy files
 * under C:\Temp, and expect appended bytes to keep a record readable, while missing, plain or
 * out-of-range inputs read as having none.
 */
#include "platform/resources/resources.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/resources/version.h"
#include "tests/support/machine_fixture.h"

namespace {

// Reads a whole host file in binary; a file that cannot be opened yields an empty string, since
// nothing is copied into the stream.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Resources, EmbeddedBytesComeBackByTypeAndId) {
  const std::string dir = testing_support::SourceDir() + "/tests/platform_process/data/";
  // Starts nonzero so that the later check for 0 proves the lookup itself cleared it on success.
  uint32_t error = 1;
  auto bin = platform::FindResource("CUSTOM", 103, &error);
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(error, 0u);
  // Compared as whole strings, so a missing or extra byte anywhere fails the test.
  EXPECT_EQ(std::string(*bin), ReadHost(dir + "sample.bin"));
  // The id may also be passed as a string, and the error out-parameter may be left off.
  auto txt = platform::FindResource("zipres", "102");
  ASSERT_TRUE(txt.has_value());
  EXPECT_EQ(std::string(*txt), ReadHost(dir + "sample.txt"));

  // A known type with an unknown id and an unknown type give different errors, so each case checks
  // its own code.
  EXPECT_FALSE(platform::FindResource("CUSTOM", 104, &error).has_value());
  EXPECT_EQ(error, platform::kErrorResourceNameNotFound);
  EXPECT_FALSE(platform::FindResource("ICON", 1, &error).has_value());
  EXPECT_EQ(error, platform::kErrorResourceTypeNotFound);
}

TEST(Resources, ABuiltTargetCanBeEmbedded) {
  auto helper = platform::FindResource("CUSTOM", 200);
  ASSERT_TRUE(helper.has_value());
  // Id 200 must hold the exact bytes of the helper executable from the build folder.
  EXPECT_EQ(std::string(*helper), ReadHost(testing_support::BinaryDir() + "/tests/platform_process/process_test_helper"));
}

TEST(Resources, ModulePathIsTheRunningExecutableAsAWindowsPath) {
  std::string path = platform::ModuleFilePath();
  // The running executable is a host file, so its Windows path is expected on the Z: drive.
  EXPECT_EQ(path.substr(0, 3), "Z:\\");
  EXPECT_EQ(platform::FileName(path), "platform_process_test");
  // ReadHost's address lies inside this executable, so the module found from it must map to the
  // same host file.
  EXPECT_EQ(platform::HostPath(path), platform::HostPath(platform::ModulePathOf(reinterpret_cast<const void*>(&ReadHost))));
}

class VersionRecordTest : public testing_support::MachineTest {};

TEST_F(VersionRecordTest, ReadsTheRecordOfAnotherProgramEvenWithATrailer) {
  std::string helper = platform::WindowsPath(testing_support::BinaryDir() +
                                             "/tests/platform_process/process_test_helper");
  auto r = platform::ReadVersionRecord(helper);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->file_version, (std::array<uint16_t, 4>{3, 0, 91, 7}));
  EXPECT_EQ(r->product_version, (std::array<uint16_t, 4>{3, 0, 91, 0}));
  EXPECT_EQ(r->strings["FileVersion"], "3.0.91.7 (build)");
  EXPECT_EQ(r->strings["ProductVersion"], "3.0.91");
  EXPECT_EQ(r->strings["CompanyName"], "Veltrix");

  // A copy with bytes appended (the stamped trailer) keeps its record.
  std::string copy = "C:\\Temp\\Stamped.exe";
  platform::CreateDirectories("C:\\Temp");
  ASSERT_EQ(platform::CopyFileTo(helper, copy, false), 0u);
  std::string bytes;
  platform::ReadFileBytes(copy, bytes);
  // Forty 0x01 bytes go after the end of the copy, so the record must still be found when the file
  // no longer ends where the executable's own data ends.
  platform::WriteFileBytes(copy, bytes + std::string(40, '\x01'));
  auto stamped = platform::ReadVersionRecord(copy);
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->file_version, r->file_version);

  // Files without a record.
  EXPECT_FALSE(platform::ReadVersionRecord(platform::ModuleFilePath()).has_value());
  platform::WriteFileBytes("C:\\Temp\\text.exe", "plain text");
  EXPECT_FALSE(platform::ReadVersionRecord("C:\\Temp\\text.exe").has_value());
  EXPECT_FALSE(platform::ReadVersionRecord("C:\\Temp\\missing.exe").has_value());
}

// The smallest ELF file that carries a version record: the file header, the section names,
// the ".morvane_version" section holding `json` and its terminating NUL, and the section
// header table.
std::string ElfWithVersionRecord(const std::string& json) {
  // The length is given because of the embedded NULs: 1 leading NUL, 10 bytes for the string
  // table's name and 17 for the version section's, 28 in all, which puts the two names at offsets
  // 1 and 11.
  const std::string names("\0.shstrtab\0.morvane_version\0", 28);
  const std::string record = json + '\0';
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 3;
  eh.e_shstrndx = 1;
  // Section headers follow the header, names and record: with the 64-byte Elf64_Ehdr and a
  // 10-character json (11 with its NUL), e_shoff is 64 + 28 + 11 = 103.
  eh.e_shoff = sizeof eh + names.size() + record.size();
  Elf64_Shdr sh[3]{};
  sh[1].sh_name = 1;  // ".shstrtab"
  sh[1].sh_type = SHT_STRTAB;
  sh[1].sh_offset = sizeof eh;
  sh[1].sh_size = names.size();
  sh[2].sh_name = 11;  // ".morvane_version"
  sh[2].sh_type = SHT_PROGBITS;
  sh[2].sh_offset = sizeof eh + names.size();
  sh[2].sh_size = record.size();
  // Appended in the same order as the offsets above, with section 0 left all zero as the null
  // section.
  std::string bytes(reinterpret_cast<const char*>(&eh), sizeof eh);
  bytes += names + record;
  bytes.append(reinterpret_cast<const char*>(sh), sizeof sh);
  return bytes;
}

// Each version part is a 16-bit field: a part that is no integer of 0..65535 makes the whole
// record unreadable (as a file without one), instead of reading as another version.
TEST_F(VersionRecordTest, APartOutsideSixteenBitsMakesTheRecordUnreadable) {
  using Parts = std::array<uint16_t, 4>;
  struct Case {
    const char* record;
    std::optional<Parts> file_version;  // none: the record is unreadable
  };
  // Two parts are padded with zeros; too-large values, fractions, exponents, even 3.0, negatives
  // and strings make the record unreadable, as does a bad product_version beside a valid
  // file_version.
  const Case cases[] = {
      {R"({"file_version":[3,0,91,7],"product_version":[3,0,91,0]})", Parts{3, 0, 91, 7}},
      {R"({"file_version":[65535,65535,65535,65535]})", Parts{65535, 65535, 65535, 65535}},
      {R"({"file_version":[0,1]})", Parts{0, 1, 0, 0}},
      {R"({"file_version":[155374]})", std::nullopt},
      {R"({"file_version":[3,0,91,65536]})", std::nullopt},
      {R"({"file_version":[3,0,91,18446744073709551615]})", std::nullopt},
      {R"({"file_version":[3e10]})", std::nullopt},
      {R"({"file_version":[1.5]})", std::nullopt},
      {R"({"file_version":[3.0]})", std::nullopt},
      {R"({"file_version":[-1]})", std::nullopt},
      {R"({"file_version":["3"]})", std::nullopt},
      {R"({"file_version":[3,0,91,7],"product_version":[3,0,70000,0]})", std::nullopt},
  };
  platform::CreateDirectories("C:\\Temp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    ASSERT_EQ(platform::WriteFileBytes("C:\\Temp\\Versioned.exe", ElfWithVersionRecord(c.record)), 0u);
    const std::optional<platform::VersionRecord> r = platform::ReadVersionRecord("C:\\Temp\\Versioned.exe");
    // When a record is read where none was expected, the failure message shows the version it was
    // read as.
    EXPECT_EQ(r.has_value(), c.file_version.has_value());
    if (r && c.file_version) {
      EXPECT_EQ(r->file_version, *c.file_version);
    } else if (r) {
      ADD_FAILURE() << "read as " << testing::PrintToString(r->file_version);
    }
  }
}

}  // namespace
