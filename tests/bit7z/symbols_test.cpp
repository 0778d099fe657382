// The 7-Zip library and the program that loads it keep to their own functions. This test
// program exports (-rdynamic) a function of the same name as one the library calls inside
// itself through its own symbol table: were the library bound to the program's symbols
// first, that call would land here and the archive's checksums would fail. And the installer
// exports no name that the library defines.
//
// Sanitizer builds load the library without its own symbols first (their runtimes refuse
// that), so these cases run in the plain build only.
#include <elf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/bit7z/bit7z.h"
#include "tests/bit7z/archive_maker.h"
#include "tests/support/machine_fixture.h"

namespace {
std::atomic<int> g_captured_calls{0};
}  // namespace

// The library's own CRC routine has this name and is reached through its symbol table; this
// one answers wrongly, so any call captured here would fail the archive.
extern "C" __attribute__((visibility("default"), noinline)) uint32_t CrcCalc(const void*, size_t) {
  g_captured_calls.fetch_add(1);
  return 0x0BADC0DE;
}

namespace {

namespace fs = std::filesystem;

// Names of the symbols an ELF file defines in its dynamic symbol table (what it exports).
std::set<std::string> ExportedNames(const std::string& host_path) {
  std::set<std::string> names;
  const std::string image = bit7z_test::ReadHostFile(host_path);
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (std::string_view(reinterpret_cast<const char*>(eh->e_ident), 4) != "\x7f" "ELF" ||
      eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) > image.size())
    return names;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strtab = sections[sections[i].sh_link];
    if (sections[i].sh_offset + sections[i].sh_size > image.size() || strtab.sh_offset + strtab.sh_size > image.size())
      continue;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      const Elf64_Sym& s = syms[k];
      if (s.st_shndx == SHN_UNDEF || s.st_name >= strtab.sh_size) continue;
      const unsigned bind = ELF64_ST_BIND(s.st_info);
      if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      if (ELF64_ST_VISIBILITY(s.st_other) == STV_HIDDEN || ELF64_ST_VISIBILITY(s.st_other) == STV_INTERNAL) continue;
      names.insert(std::string(image.data() + strtab.sh_offset + s.st_name));
    }
  }
  return names;
}

class Bit7zSymbolsTest : public testing_support::MachineTest {};

TEST_F(Bit7zSymbolsTest, AProgramExportingALibraryFunctionNameDoesNotCaptureTheLibrarysCalls) {
  // The set-up is real: this program exports the name, and the library defines and imports it.
  ASSERT_TRUE(ExportedNames("/proc/self/exe").count("CrcCalc"));
  ASSERT_TRUE(ExportedNames(bit7z_test::LibraryHostPath()).count("CrcCalc"));

  const std::string work = machine_.host() + "/work";
  fs::create_directories(work + "/src/sub");
  bit7z_test::WriteHostFile(work + "/src/a.txt", std::string(100000, 'a'));
  bit7z_test::WriteHostFile(work + "/src/sub/b.bin", "bytes");
  ASSERT_EQ(bit7z_test::Run7z({"a", "-bd", work + "/x.7z", "."}, work + "/src"), 0);

  bit7z::Bit7zLibrary library(bit7z_test::LibraryPath());
  ASSERT_TRUE(library.ok()) << library.error().message;
  const auto failure =
      bit7z::BitFileExtractor(library).extract(platform::WindowsPath(work + "/x.7z"), platform::WindowsPath(work + "/out"));
  EXPECT_FALSE(failure.has_value()) << failure->message;
  EXPECT_TRUE(bit7z_test::ReadHostFile(work + "/out/a.txt") == std::string(100000, 'a'));
  EXPECT_EQ(bit7z_test::ReadHostFile(work + "/out/sub/b.bin"), "bytes");
  EXPECT_EQ(g_captured_calls.load(), 0);

  // Packing goes through the library's checksums too.
  ASSERT_FALSE(bit7z::BitCompressor(library).compress({{"c.txt", "", std::string("packed")}},
                                                      platform::WindowsPath(work + "/y.7z")));
  ASSERT_EQ(bit7z_test::Run7z({"t", work + "/y.7z"}, work), 0);
  EXPECT_EQ(g_captured_calls.load(), 0);
}

TEST_F(Bit7zSymbolsTest, TheInstallerExportsNoNameTheLibraryDefines) {
  const std::string installer = testing_support::BinaryDir() + "/src/main/MorvaneInstaller.exe";
  const std::set<std::string> exe = ExportedNames(installer);
  const std::set<std::string> library = ExportedNames(bit7z_test::LibraryHostPath());
  ASSERT_FALSE(library.empty());
  std::vector<std::string> shared;
  for (const auto& name : exe)
    if (library.count(name)) shared.push_back(name);
  EXPECT_TRUE(shared.empty()) << "exported by both: " << ::testing::PrintToString(shared);
}

}  // namespace
