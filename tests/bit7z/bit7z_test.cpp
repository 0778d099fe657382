// The 7-Zip kit against Debian's 7-Zip library: loading, unpacking archives made by the 7z
// program, packing archives the 7z program reads back, and a corpus of hostile archives.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "src/bit7z/bit7z.h"
#include "tests/bit7z/archive_maker.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/own_mounts.h"
#include "tests/support/windows_names.h"

namespace {

namespace fs = std::filesystem;
using namespace bit7z_test;

// Fixture for the kit's tests: each test starts with the 7-Zip library loaded and a work folder
// that both sides share. The 7z program on the host and std::filesystem use host paths. The kit is
// given Windows paths below C:\work, built by Win.
class Bit7zTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    // The library is opened by its Windows path, as the kit sees it. A failed load ends the test
    // here, before its body, and prints the library's own message.
    lib_ = std::make_unique<bit7z::Bit7zLibrary>(LibraryPath());
    ASSERT_TRUE(lib_->ok()) << lib_->error().message;
    // The host folder behind C:\work is created so that archives the 7z program writes on the host
    // can be opened by the kit through C:\work paths, and the reverse.
    work_ = platform::HostPath("C:\\work");
    fs::create_directories(work_);
  }
  // Windows path of a file in the work folder.
  std::string Win(const std::string& name) const { return "C:\\work\\" + name; }
  // Host maps a Windows path back to its host path, for reading results or unmounting.
  std::string Host(const std::string& win) const { return platform::HostPath(win); }

  // Files below a host folder, relative, with their contents.
  static std::map<std::string, std::string> Tree(const std::string& host_dir) {
    // Maps each path under the folder, relative and '/'-separated, to the file's bytes. Folders
    // get a trailing '/' and empty text, and links become "<link>". Two folders can then be
    // compared with one equality check.
    std::map<std::string, std::string> out;
    // A folder that was never created gives an empty map, the same as an empty folder. Tests can
    // therefore expect "nothing written" without checking that the folder exists.
    if (!fs::exists(host_dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(host_dir)) {
      std::string rel = fs::relative(e.path(), host_dir).string();
      // Links are checked before is_directory because is_directory follows links. A link to a
      // folder would otherwise be listed as a folder, and its target's contents would be read.
      if (e.is_symlink()) out[rel] = "<link>";
      else if (e.is_directory()) out[rel + "/"] = "";
      else out[rel] = ReadHostFile(e.path().string());
    }
    // Returned sorted by path, because std::map orders its keys.
    return out;
  }

  // Extractors and compressors are built from a reference to this object, so it must outlive every
  // one of them in a test.
  std::unique_ptr<bit7z::Bit7zLibrary> lib_;
  std::string work_;
};

// Each way of failing to load gives its own code: a missing file, a file that is no library, and a
// library without the archive entry points. The code comes back from ok() and error() rather than
// as a thrown error.
TEST_F(Bit7zTest, LoadingFailsWithTheWindowsCodeOfTheCause) {
  bit7z::Bit7zLibrary missing("C:\\nowhere\\7za.dll");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 126);

  // The file exists but holds text, so this failure is about the format, not about a missing file.
  WriteHostFile(work_ + "/7za.dll", "this is no library");
  bit7z::Bit7zLibrary text(Win("7za.dll"));
  EXPECT_FALSE(text.ok());
  EXPECT_EQ(text.error().code, 193);

  // A library without the archive entry points.
  bit7z::Bit7zLibrary other(platform::WindowsPath("/lib/x86_64-linux-gnu/libz.so.1"));
  // libz loads as a library but lacks the archive functions, so it fails with a third code.
  EXPECT_FALSE(other.ok());
  EXPECT_EQ(other.error().code, 127);

  // An extractor over a library that failed to load still returns an error instead of crashing.
  // The error is the load failure, code 126, not a failure to open a.7z, which does not exist
  // either.
  bit7z::BitFileExtractor extractor(missing);
  auto failure = extractor.extract(Win("a.7z"), Win("out"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, 126);
}

TEST_F(Bit7zTest, UnpacksWhatThe7zProgramPacked) {
  const std::string src = work_ + "/src";
  fs::create_directories(src + "/sub/deeper");
  fs::create_directories(src + "/empty_dir");
  WriteHostFile(src + "/a.txt", "alpha");
  WriteHostFile(src + "/empty.bin", "");
  std::string big;
  // Long, varied text that does not shrink to almost nothing under compression. For example, i = 2
  // adds "15838" (2 × 7919 mod 1000003).
  for (uint64_t i = 0; i < 300000; ++i) big += std::to_string(i * 7919 % 1000003);
  WriteHostFile(src + "/sub/deeper/big.txt", big);
  // A name with multi-byte UTF-8 characters and a space, in a nested folder, to test name
  // conversion both ways.
  WriteHostFile(src + "/sub/\xE6\xB8\xB8\xE6\x88\x8F \xF0\x9F\x98\x80.txt", "unicode");

  struct Case {
    std::string label;
    std::vector<std::string> switches;
    // Passed to setThreadsCount before each extract.
    uint32_t threads;
  };
  const std::vector<Case> cases = {
      {"lzma2 solid", {}, 0},
      {"lzma2 multi-block, two decoding threads", {"-mmt=2", "-ms=1m", "-md=64k"}, 2},
      {"stored", {"-mx0"}, 0},
      {"lzma", {"-m0=lzma"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // "a" adds to an archive and "-bd" turns off the 7z progress indicator. The source is ".", run
    // inside src, so entry names are relative to src.
    std::vector<std::string> args = {"a", "-bd", work_ + "/made.7z"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    args.push_back(".");
    // Removed first because "a" adds to an existing archive, which would mix the entries of
    // earlier cases.
    fs::remove(work_ + "/made.7z");
    ASSERT_EQ(Run7z(args, src), 0);
    // Cleared so that Tree below sees only this case's output.
    fs::remove_all(work_ + "/out");
    bit7z::BitFileExtractor extractor(*lib_);
    extractor.setThreadsCount(c.threads);
    // Records the last "done" value reported. It is checked below to show that progress was
    // reported during the unpack.
    std::atomic<uint64_t> last_done{0};
    extractor.setProgressCallback([&](uint64_t done, uint64_t) {
      last_done = done;
      return true;
    });
    // The target out\Engine does not exist yet. The comparison below also needs empty_dir and
    // empty.bin to come out, so empty folders and empty files are kept.
    auto failure = extractor.extract(Win("made.7z"), Win("out\\Engine"));
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(Tree(work_ + "/out/Engine"), Tree(src));
    // Shows that the callback was called at least once with a non-zero amount done.
    EXPECT_GT(last_done.load(), 0u);
  }
}

TEST_F(Bit7zTest, PacksArchivesThe7zProgramReadsBack) {
  WriteHostFile(work_ + "/diagnosis.log", std::string(100000, 'x') + "end");
  // Each item below is {entry name, Windows source path, optional inline content}. Items with
  // inline content have an empty source path and are packed from that text.
  bit7z::BitCompressor compressor(*lib_);
  compressor.setThreadsCount(2);
  auto failure = compressor.compress(
      {{"logs\\diagnosis.log", Win("diagnosis.log"), std::nullopt},
       {"info/\xE4\xBF\xA1\xE6\x81\xAF \xF0\x9F\x98\x80.txt", "", std::string("facts")},
       {"empty.txt", "", std::string()}},
      Win("out\\pack.7z"));
  ASSERT_FALSE(failure) << failure->message;
  // After a successful pack, no "<archive>.~part" file may be left beside the archive.
  EXPECT_FALSE(fs::exists(work_ + "/out/pack.7z.~part"));

  fs::create_directories(work_ + "/check");
  // "x" unpacks with full paths; "-y" answers yes to any prompt.
  ASSERT_EQ(Run7z({"x", "-bd", "-y", work_ + "/out/pack.7z"}, work_ + "/check"), 0);
  // The folders "logs/" and "info/" come only from the entry names; no item adds them as entries
  // of their own.
  std::map<std::string, std::string> want = {
      {"logs/", ""},
      {"logs/diagnosis.log", std::string(100000, 'x') + "end"},
      {"info/", ""},
      {"info/\xE4\xBF\xA1\xE6\x81\xAF \xF0\x9F\x98\x80.txt", "facts"},
      {"empty.txt", ""}};
  EXPECT_EQ(Tree(work_ + "/check"), want);

  // And the kit reads its own archives.
  auto back = bit7z::BitFileExtractor(*lib_).extract(Win("out\\pack.7z"), Win("back"));
  // A falsy result means success; on failure the message is printed.
  ASSERT_FALSE(back) << back->message;
  EXPECT_EQ(Tree(work_ + "/back"), want);
}

TEST_F(Bit7zTest, EntriesNamedLikeTemporaryFilesAreAllUnpacked) {
  // Names that a temporary file of the unpack or the pack could have taken ("<name>.~<entry
  // index>.part", "<name>.~part"), packed in this order before or after the names they would
  // have been temporaries of; every entry must arrive with its own bytes.
  struct Case {
    std::string label;
    std::vector<std::string> names;
  };
  // Each case puts a possible temporary name before or after its real file, or in a sub-folder.
  // The last case uses hidden names made of ".~" and hex digits.
  const std::vector<Case> cases = {
      {"an entry after its part file", {"f.txt.~1.part", "f.txt"}},
      {"an entry before its part file", {"f.txt", "f.txt.~0.part"}},
      {"another entry between", {"f.txt.~2.part", "g.txt", "f.txt"}},
      {"in a sub-folder", {"sub/f.txt.~1.part", "sub/f.txt.~2.part", "sub/f.txt.~3.part", "sub/f.txt"}},
      {"a packed archive's part file", {"a.7z.~part", "a.7z"}},
      {"random-looking hidden names", {".~0000000000000000", ".~ffffffffffffffff", "f.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string src = work_ + "/src";
    fs::remove_all(src);
    fs::remove_all(work_ + "/out");
    fs::remove(work_ + "/t.7z");
    std::map<std::string, std::string> want;
    for (const auto& name : c.names) {
      const auto parent = fs::path(src + "/" + name).parent_path();
      fs::create_directories(parent);
      // Every file below a sub-folder also makes Tree list that folder with a trailing '/', so the
      // folder is added to the expected map.
      if (parent != fs::path(src)) want[fs::relative(parent, src).string() + "/"] = "";
      // Each file's content names the file, so a swap or an overwrite between two entries shows up
      // as different bytes.
      want[name] = "bytes of " + name;
      WriteHostFile(src + "/" + name, want[name]);
    }
    // Added one at a time, the entries keep the order of the case (one command would sort them).
    for (const auto& name : c.names) ASSERT_EQ(Run7z({"a", "-bd", work_ + "/t.7z", name}, src), 0);
    // Unpacked into a fresh out folder. Every entry, temporary-looking or not, must arrive with
    // its own bytes and nothing more.
    auto failure = bit7z::BitFileExtractor(*lib_).extract(Win("t.7z"), Win("out"));
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(Tree(work_ + "/out"), want);
    // Unpacking again over the same files replaces each with its own bytes.
    failure = bit7z::BitFileExtractor(*lib_).extract(Win("t.7z"), Win("out"));
    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(Tree(work_ + "/out"), want);
  }
}

// Packing into dir\out.7z while a file named dir\out.7z.~part already exists, and that same file
// is also one of the sources.
TEST_F(Bit7zTest, PackingNeverTouchesFilesBesideTheArchive) {
  // A file standing where a temporary of the archive could be, and the same name packed from
  // the folder that receives the archive.
  fs::create_directories(work_ + "/dir");
  // Put there before packing; its bytes are checked unchanged afterwards.
  WriteHostFile(work_ + "/dir/out.7z.~part", "packed, not a temporary");
  WriteHostFile(work_ + "/dir/top.txt", "top");
  bit7z::BitCompressor compressor(*lib_);
  // The pre-existing file is packed under its own name beside top.txt.
  auto failure = compressor.compress({{"out.7z.~part", Win("dir\\out.7z.~part"), std::nullopt},
                                      {"top.txt", Win("dir\\top.txt"), std::nullopt}},
                                     Win("dir\\out.7z"));
  ASSERT_FALSE(failure) << failure->message;
  // The file must still hold its original bytes after the archive is written beside it.
  EXPECT_EQ(ReadHostFile(work_ + "/dir/out.7z.~part"), "packed, not a temporary");
  fs::create_directories(work_ + "/x");
  ASSERT_EQ(Run7z({"x", "-bd", "-y", work_ + "/dir/out.7z"}, work_ + "/x"), 0);
  // The 7z program finds both entries with their original bytes, so the pre-existing file was
  // read, not replaced, while packing.
  EXPECT_EQ(Tree(work_ + "/x"), (std::map<std::string, std::string>{
                                    {"out.7z.~part", "packed, not a temporary"}, {"top.txt", "top"}}));
  // A failed pack leaves the file there as it was, and no archive.
  failure = compressor.compress({{"gone.txt", Win("dir\\gone.txt"), std::nullopt}}, Win("dir\\gone.7z"));
  // Fails because dir\gone.txt does not exist.
  ASSERT_TRUE(failure);
  // The folder holds exactly the three earlier files: no gone.7z and no leftover temporary.
  EXPECT_EQ(Tree(work_ + "/dir"), (std::map<std::string, std::string>{
                                      {"out.7z", ReadHostFile(work_ + "/dir/out.7z")},
                                      {"out.7z.~part", "packed, not a temporary"},
                                      {"top.txt", "top"}}));
}

TEST_F(Bit7zTest, PackingADirectoryAndMissingSources) {
  fs::create_directories(work_ + "/dir/a/b");
  WriteHostFile(work_ + "/dir/a/b/c.txt", "c");
  WriteHostFile(work_ + "/dir/top.txt", "top");
  bit7z::BitCompressor compressor(*lib_);
  // compressDirectory returns an empty optional on success, so ASSERT_FALSE means it worked.
  // Nested folders keep their paths in the archive.
  ASSERT_FALSE(compressor.compressDirectory(Win("dir"), Win("dir.7z")));
  fs::create_directories(work_ + "/x");
  ASSERT_EQ(Run7z({"x", "-bd", "-y", work_ + "/dir.7z"}, work_ + "/x"), 0);
  EXPECT_EQ(ReadHostFile(work_ + "/x/a/b/c.txt"), "c");
  EXPECT_EQ(ReadHostFile(work_ + "/x/top.txt"), "top");

  // A missing source is an error with code kBitErrorRead, and no archive file is left behind.
  auto failure = compressor.compress({{"gone.txt", Win("gone.txt"), std::nullopt}}, Win("gone.7z"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, bit7z::kBitErrorRead);
  EXPECT_FALSE(fs::exists(work_ + "/gone.7z"));
}

TEST(Bit7zNames, EntryNamesThatCouldLeaveOrAliasAreRefused) {
  // Each accepted name comes back with '/' turned into '\'; each refused name gives nullopt.
  // Refused: parent steps, "." parts, absolute, UNC and drive paths (including "C:a.txt"), stream
  // colons, device names in any case and with extensions, trailing dots or spaces, reserved or
  // control characters, empty parts and the empty name. CONSOLE and COM10 pass because they are
  // not device names.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.txt", "a.txt"},
      {"sub/dir/a.txt", "sub\\dir\\a.txt"},
      {"sub\\a.txt", "sub\\a.txt"},
      {"\xE6\xB8\xB8\xE6\x88\x8F.txt", "\xE6\xB8\xB8\xE6\x88\x8F.txt"},
      {"..", std::nullopt},
      {"../a", std::nullopt},
      {"..\\a", std::nullopt},
      {"sub/../../a", std::nullopt},
      {"sub/./a", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\\\server\\share\\a", std::nullopt},
      {"C:\\a.txt", std::nullopt},
      {"C:a.txt", std::nullopt},
      {"a.txt:stream", std::nullopt},
      {"CON", std::nullopt},
      {"con.txt", std::nullopt},
      {"sub/NUL", std::nullopt},
      {"LPT1.log", std::nullopt},
      {"COM9", std::nullopt},
      {"COM\xC2\xB9", std::nullopt},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM10", "COM10"},
      {"trailing.", std::nullopt},
      {"trailing ", std::nullopt},
      {"a<b", std::nullopt},
      {"a\x01" "b", std::nullopt},
      {"sub//a", std::nullopt},
      {"sub/", std::nullopt},
      {"", std::nullopt},
  };
  // The name is printed on failure so that a failing case can be told apart.
  for (const auto& [name, want] : cases) EXPECT_EQ(bit7z::SafeRelativePath(name), want) << name;
  // Each part of an entry's name is held to the Windows name table, alone and below a folder.
  for (const auto& c : testing_support::kWindowsNameCases) {
    // Each name in the shared Windows name table is checked alone and one folder deep. The folder
    // separator comes back as '\'.
    EXPECT_EQ(bit7z::SafeRelativePath(c.name), c.safe ? std::optional<std::string>(c.name) : std::nullopt) << c.name;
    EXPECT_EQ(bit7z::SafeRelativePath(std::string("sub/") + c.name),
              c.safe ? std::optional<std::string>(std::string("sub\\") + c.name) : std::nullopt)
        << c.name;
  }

  // The target is resolved from the link's own folder: "sub\link" with "../top" gives "top".
  // "../../out" climbs above the root and is refused, as are absolute paths, drive paths and an
  // empty target.
  EXPECT_EQ(bit7z::SafeLinkTarget("sub\\link", "file"), std::optional<std::string>("sub\\file"));
  EXPECT_EQ(bit7z::SafeLinkTarget("sub\\link", "../top"), std::optional<std::string>("top"));
  EXPECT_FALSE(bit7z::SafeLinkTarget("sub\\link", "../../out"));
  EXPECT_FALSE(bit7z::SafeLinkTarget("link", "/etc/passwd"));
  EXPECT_FALSE(bit7z::SafeLinkTarget("link", "C:\\x"));
  EXPECT_FALSE(bit7z::SafeLinkTarget("link", ""));
}

// Every hostile archive fails with its code, and nothing appears outside the target folder.
TEST_F(Bit7zTest, HostileArchivesFailAndWriteNothingOutsideTheFolder) {
  // Holds source files for the cases that are packed by the 7z program.
  const std::string src = work_ + "/src";
  fs::create_directories(src);
  bit7z::BitCompressor packer(*lib_);
  // The kit's own packer stores these names without complaint (the lambda asserts this). Each
  // archive gets a harmless ok.txt plus one entry carrying the hostile name.
  auto pack_named = [&](const std::string& name, const std::string& out) {
    auto f = packer.compress({{"ok.txt", "", std::string("fine")}, {name, "", std::string("evil")}}, Win(out));
    ASSERT_FALSE(f) << f->message;
  };
  // "-snl" makes the 7z program store sub/link as a link rather than the file it points to.
  auto pack_link = [&](const std::string& target, const std::string& out) {
    fs::remove_all(src);
    fs::create_directories(src + "/sub");
    WriteHostFile(src + "/sub/file.txt", "data");
    fs::create_symlink(target, src + "/sub/link");
    ASSERT_EQ(Run7z({"a", "-bd", "-snl", work_ + "/" + out, "."}, src), 0);
  };
  // XOR with 0x55 always changes the byte. Offsets start after the 7z format's 32-byte start
  // header, so the damage lands in the stored data.
  auto flip_byte = [&](const std::string& out, size_t offset) {
    std::string bytes = ReadHostFile(work_ + "/" + out);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x55);
    WriteHostFile(work_ + "/" + out, bytes);
  };
  // Five files, each of 20000 numbers joined into text. That is enough data for the offsets
  // damaged below to fall inside it.
  auto pack_files = [&](const std::vector<std::string>& switches, const std::string& out) {
    fs::remove_all(src);
    fs::create_directories(src);
    for (int i = 0; i < 5; ++i) {
      std::string text;
      for (int j = 0; j < 20000; ++j) text += std::to_string(i * 100003 + j);
      WriteHostFile(src + "/f" + std::to_string(i) + ".txt", text);
    }
    std::vector<std::string> args = {"a", "-bd", work_ + "/" + out};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back(".");
    ASSERT_EQ(Run7z(args, src), 0);
  };

  struct Case {
    std::string label;
    std::function<void(const std::string&)> make;
    // The error code expected; 0 means either kBitErrorCrc or kBitErrorData is accepted, as
    // checked below.
    int32_t code;
    bool nothing_written;  // refused before anything is written
  };
  const std::vector<Case> cases = {
      {"parent folder", [&](auto& o) { pack_named("../evil.txt", o); }, bit7z::kBitErrorUnsafeEntry, true},
      {"parent folder with backslashes", [&](auto& o) { pack_named("..\\..\\evil.txt", o); }, bit7z::kBitErrorUnsafeEntry, true},
      {"climbing out of a sub-folder", [&](auto& o) { pack_named("sub/../../evil.txt", o); }, bit7z::kBitErrorUnsafeEntry, true},
      {"absolute path", [&](auto& o) { pack_named("/tmp/evil.txt", o); }, bit7z::kBitErrorUnsafeEntry, true},
      {"drive letter", [&](auto& o) { pack_named("C:\\evil.txt", o); }, bit7z::kBitErrorUnsafeEntry, true},
      {"device name", [&](auto& o) { pack_named("sub/aux.txt", o); }, bit7z::kBitErrorUnsafeEntry, true},
      {"link leaving the folder", [&](auto& o) { pack_link("../../../outside", o); }, bit7z::kBitErrorUnsafeEntry, false},
      {"absolute link", [&](auto& o) { pack_link("/etc/passwd", o); }, bit7z::kBitErrorUnsafeEntry, false},
      {"truncated", [&](auto& o) {
         pack_files({}, o);
         std::string b = ReadHostFile(work_ + "/" + o);
         WriteHostFile(work_ + "/" + o, b.substr(0, b.size() / 2));
       }, bit7z::kBitErrorOpenArchive, true},
      {"encrypted headers", [&](auto& o) { pack_files({"-psecret", "-mhe=on"}, o); }, bit7z::kBitErrorOpenArchive, true},
      {"encrypted data", [&](auto& o) { pack_files({"-psecret"}, o); }, bit7z::kBitErrorEncrypted, true},
      {"stored data with a damaged byte", [&](auto& o) {
         pack_files({"-mx0"}, o);
         flip_byte(o, 32 + 1000);
       }, bit7z::kBitErrorCrc, false},
      {"solid LZMA2 block with a damaged byte", [&](auto& o) {
         pack_files({"-mmt=1"}, o);
         flip_byte(o, 32 + 2000);
       }, 0, false},
      {"huge declared size", [&](auto& o) {
         WriteHostFile(work_ + "/" + o, HandMadeStoredArchive("big.bin", "0123456789", uint64_t{1} << 50));
       }, bit7z::kBitErrorNotEnoughSpace, true},
      {"declared size beyond the data", [&](auto& o) {
         WriteHostFile(work_ + "/" + o, HandMadeStoredArchive("big.bin", "0123456789", 100000));
       }, bit7z::kBitErrorData, false},
      {"not an archive", [&](auto& o) { WriteHostFile(work_ + "/" + o, std::string(4096, 'z')); },
       bit7z::kBitErrorOpenArchive, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own archive name. Archives from earlier cases stay in the work folder, so
    // they appear in both before and after.
    const std::string name = "hostile" + std::to_string(n++) + ".7z";
    c.make(name);
    fs::remove_all(work_ + "/Component");
    fs::create_directories(work_ + "/Component");
    // A sentinel beside the target folder. Any change to Component outside Engine then shows in
    // the comparison.
    WriteHostFile(work_ + "/Component/sentinel", "s");
    // Taken after the archive is made, so only the unpack's effects can differ.
    const auto before = Tree(work_);
    auto failure = bit7z::BitFileExtractor(*lib_).extract(Win(name), Win("Component\\Engine"));
    ASSERT_TRUE(failure) << "unpacked without error";
    if (c.code != 0) {
      EXPECT_EQ(failure->code, c.code) << failure->message;
    } else {
      EXPECT_TRUE(failure->code == bit7z::kBitErrorCrc || failure->code == bit7z::kBitErrorData) << failure->message;
    }
    EXPECT_FALSE(failure->message.empty());
    // Nothing beside the target folder changed.
    auto after = Tree(work_);
    for (auto it = after.begin(); it != after.end();) {
      // rfind with position 0 is a prefix test. Everything under Component/Engine is dropped
      // before comparing, because writes there are allowed.
      if (it->first.rfind("Component/Engine", 0) == 0) it = after.erase(it);
      else ++it;
    }
    EXPECT_EQ(after, before);
    // The absolute-path case must not have written to the host's /tmp.
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
    auto inside = Tree(work_ + "/Component/Engine");
    if (c.nothing_written) {
      EXPECT_TRUE(inside.empty()) << inside.size() << " entries written";
    }
    // Whatever was written may hold no leftover part temporaries and no links.
    for (const auto& [rel, content] : inside) {
      EXPECT_EQ(rel.find(".part"), std::string::npos) << rel;
      EXPECT_NE(content, "<link>") << rel;
    }
  }
}

TEST_F(Bit7zTest, ADamagedEntryNeverAppearsUnderItsName) {
  const std::string src = work_ + "/src";
  fs::create_directories(src);
  WriteHostFile(src + "/a.txt", std::string(50000, 'a'));
  ASSERT_EQ(Run7z({"a", "-bd", "-mx0", work_ + "/d.7z", "."}, src), 0);
  std::string bytes = ReadHostFile(work_ + "/d.7z");
  // Flips the lowest bit of one byte inside the 50000 stored 'a's. With -mx0 the data is copied as
  // is, so only the checksum can catch it.
  bytes[32 + 40000] ^= 1;
  WriteHostFile(work_ + "/d.7z", bytes);
  auto failure = bit7z::BitFileExtractor(*lib_).extract(Win("d.7z"), Win("out"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, bit7z::kBitErrorCrc);
  // Neither the damaged file nor any temporary is left; the out folder may be missing or empty.
  EXPECT_TRUE(Tree(work_ + "/out").empty());
}

TEST_F(Bit7zTest, LinksInsideTheFolderBecomePlainFilesHoldingTheirTarget) {
  const std::string src = work_ + "/src";
  fs::create_directories(src + "/sub");
  WriteHostFile(src + "/sub/file.txt", "data");
  // A relative link inside the folder, stored as a link through -snl below.
  fs::create_symlink("file.txt", src + "/sub/link");
  ASSERT_EQ(Run7z({"a", "-bd", "-snl", work_ + "/l.7z", "."}, src), 0);
  auto failure = bit7z::BitFileExtractor(*lib_).extract(Win("l.7z"), Win("out"));
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_FALSE(fs::is_symlink(work_ + "/out/sub/link"));
  // The link becomes a regular file whose content is the target text.
  EXPECT_EQ(ReadHostFile(work_ + "/out/sub/link"), "file.txt");
}

TEST_F(Bit7zTest, AnExistingLinkInTheTargetIsNeverFollowed) {
  const std::string src = work_ + "/src";
  fs::create_directories(src + "/sub");
  WriteHostFile(src + "/sub/file.txt", "data");
  ASSERT_EQ(Run7z({"a", "-bd", work_ + "/s.7z", "."}, src), 0);
  fs::create_directories(work_ + "/elsewhere");
  fs::create_directories(work_ + "/out");
  // out/sub already exists as a link to another folder. Writing sub/file.txt through it would land
  // in elsewhere.
  fs::create_directory_symlink(work_ + "/elsewhere", work_ + "/out/sub");
  auto failure = bit7z::BitFileExtractor(*lib_).extract(Win("s.7z"), Win("out"));
  ASSERT_TRUE(failure);
  // The unpack fails with a write error rather than following the link, and elsewhere stays empty.
  EXPECT_EQ(failure->code, bit7z::kBitErrorWrite);
  EXPECT_TRUE(fs::is_empty(work_ + "/elsewhere"));
}

// The target folder on a file system of its own, smaller than the drive it lies on: an
// archive whose declared content exceeds that file system's free space is refused before
// anything is written; one whose content passes that check but cannot be written (files of
// one byte that take a page each) fails naming the file it could not write and the system's
// error.
TEST_F(Bit7zTest, OnASmallFileSystemTheUnpackIsRefusedOrNamesTheFileItCouldNotWrite) {
  // Skips with the reason given when separate mounts cannot be made here.
  if (auto why = testing_support::OwnMountsUnavailable()) GTEST_SKIP() << *why;
  struct Case {
    const char* label;
    std::map<std::string, std::string> files;
    int32_t code;
    std::vector<std::string> said;  // in the message
  };
  std::map<std::string, std::string> one_byte_files;
  // Sixty-four one-byte files named f100 to f163. The expected message only fixes the prefix "f1"
  // because any of them may be the first to fail.
  for (int i = 0; i < 64; ++i) one_byte_files["f" + std::to_string(100 + i)] = "x";
  // 2 << 20 is 2097152 bytes, larger than the 64 KiB mount, so the size check refuses it. At a
  // 4096-byte page, 64 KiB holds 16 one-byte files, fewer than 64, so the write fails instead.
  const std::vector<Case> cases = {
      {"more than the free space", {{"big.bin", std::string(2 << 20, 'b')}}, bit7z::kBitErrorNotEnoughSpace,
       {"2097152 bytes to unpack, ", " free"}},
      {"a page for each byte", one_byte_files, bit7z::kBitErrorWrite,
       {"cannot write C:\\work\\small\\out\\f1", " (error 112: There is not enough space on the disk.)"}},
  };
  testing_support::RunWithOwnMounts([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      const std::string src = work_ + "/src";
      fs::remove_all(src);
      fs::create_directories(src);
      for (const auto& [name, data] : c.files) WriteHostFile(src + "/" + name, data);
      fs::remove(work_ + "/c.7z");
      // Stored with -mx0, so the declared sizes equal the data sizes.
      ASSERT_EQ(Run7z({"a", "-bd", "-mx0", work_ + "/c.7z", "."}, src), 0);
      // A fresh 64 KiB tmpfs at the target for each case. It is detached at the end of the case so
      // that the next case mounts a new one.
      ASSERT_EQ(testing_support::MountTmpfs(work_ + "/small", 64 * 1024), 0);
      auto failure = bit7z::BitFileExtractor(*lib_).extract(Win("c.7z"), Win("small\\out"));
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code, c.code) << failure->message;
      for (const auto& text : c.said) EXPECT_NE(failure->message.find(text), std::string::npos) << failure->message;
      ::umount2(Host(Win("small")).c_str(), MNT_DETACH);
    }
  });
}

TEST_F(Bit7zTest, AProgressCallbackCanStopTheUnpack) {
  const std::string src = work_ + "/src";
  fs::create_directories(src);
  std::string text;
  for (int i = 0; i < 400000; ++i) text += std::to_string(i);
  WriteHostFile(src + "/a.txt", text);
  ASSERT_EQ(Run7z({"a", "-bd", work_ + "/p.7z", "."}, src), 0);
  bit7z::BitFileExtractor extractor(*lib_);
  // The callback returns false on its first call, so the unpack stops with kBitErrorCancelled.
  extractor.setProgressCallback([](uint64_t, uint64_t) { return false; });
  auto failure = extractor.extract(Win("p.7z"), Win("out"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, bit7z::kBitErrorCancelled);
}

}  // namespace
