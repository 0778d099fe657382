// The diagnosis: its log, the archive of the product's logs checked by unpacking it with the
// 7z program, and the upload to the back-end service with its throttle.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "src/common/feedback/diagnosis/diagnosis_archive.h"
#include "src/common/feedback/diagnosis/diagnosis_log.h"
#include "src/common/feedback/diagnosis/diagnosis_upload.h"
#include "src/product_env/product_env.h"
#include "tests/feedback/diagnosis_fixture.h"

extern char** environ;

namespace {

using diagnosis_test::DiagnosisTest;
using diagnosis_test::PutFile;

// Splits at LF and strips one trailing CR from each line. *crlf stays true only if every line had
// that CR. An unreadable file gives no lines and leaves *crlf untouched. A final LF adds no empty
// last line, because the loop stops once at reaches the text's end.
std::vector<std::string> ReadLines(const std::string& path, bool* crlf) {
  std::string text;
  if (platform::ReadFileBytes(path, text) != 0) return {};
  std::vector<std::string> lines;
  *crlf = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // An empty line, as between two LFs, has no CR and so marks the file as not CR LF.
    if (line.empty() || line.back() != '\r') *crlf = false;
    else line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

class DiagnosisLogTest : public DiagnosisTest {
 protected:
  // Writes the log into a folder created just before, reads it back, and expects CR LF on every
  // line.
  std::vector<std::string> WriteAndRead() {
    const std::string folder = "C:\\diag";
    EXPECT_EQ(platform::CreateDirectories(folder), 0u);
    diagnosis::WriteDiagnosisLog(folder);
    bool crlf = false;
    auto lines = ReadLines(folder + "\\diagnosis.log", &crlf);
    EXPECT_TRUE(crlf) << "every line ends in CR LF";
    return lines;
  }
};

TEST_F(DiagnosisLogTest, AdaptersAreListedOnceInByteOrderBeforeTheVersions) {
  struct Case {
    nlohmann::json adapters;
    std::vector<std::string> names;
  } cases[] = {
      {nlohmann::json::array({{{"description", "Zeta GPU"}, {"outputs", 2}}, {{"description", "Alpha GPU"}}}),
       {"Alpha GPU", "Zeta GPU"}},
      {nlohmann::json::array(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapters.dump());
    // The first case gives the adapters out of byte order, one with an extra field; the second
    // gives none.
    platform::SetFact("/display_adapters", c.adapters);
    const auto lines = WriteAndRead();
    ASSERT_GT(lines.size(), 12u);
    EXPECT_EQ(lines[0].rfind("CPU: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("windows version: ", 0), 0u);
    EXPECT_EQ(lines[2], "GPU: ");
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(lines[3 + i], c.names[i]);
    // The first version line's index is 3 plus the adapter count: 5 for the two adapters, 3 for
    // none. So the versions follow the last name directly.
    const size_t v = 3 + c.names.size();
    EXPECT_EQ(lines[v].rfind("MainVersion: ", 0), 0u) << lines[v];
    EXPECT_EQ(lines[v + 1].rfind("MorvaneVersion: ", 0), 0u);
    EXPECT_EQ(lines[v + 2].rfind("ImageVersion: ", 0), 0u);
    EXPECT_EQ(lines[v + 3].rfind("EvixVersion: ", 0), 0u);
    EXPECT_EQ(lines[v + 4], "GUID: " + TolvexClient::TolvexDeviceId());
    EXPECT_EQ(lines[v + 5], "ChannelId: 2000");
    EXPECT_EQ(lines[v + 6], "env detect desc: ");
  }
}

TEST_F(DiagnosisLogTest, ProductProcessesAlwaysHaveALineAndChatRuntimesOnlyInsideTheProduct) {
  // Two chat runtimes: one inside the product's folder, one elsewhere.
  const std::string inside = install_root_ + "\\JzwtalkAppHost.exe";
  const std::string outside = "C:\\Other\\JzwtalkAppEx.exe";
  std::string sleep_bytes;
  // The host's sleep program, read through its Windows path, is copied to both chat-runtime names,
  // so each process runs under one of those file names.
  ASSERT_EQ(platform::ReadFileBytes(platform::WindowsPath("/bin/sleep"), sleep_bytes), 0u);
  std::vector<platform::Process> running;
  for (const auto& path : {inside, outside}) {
    PutFile(path, sleep_bytes);
    ASSERT_EQ(::chmod(platform::HostPath(path).c_str(), 0755), 0);
    platform::Process p;
    // The argument 30 keeps each process alive while the log is written; both are terminated right
    // after.
    ASSERT_EQ(platform::StartProcess("\"" + path + "\" 30", {}, &p), 0u);
    running.push_back(std::move(p));
  }
  const auto lines = WriteAndRead();
  for (auto& p : running) p.Terminate(1);

  std::vector<std::string> process_lines;
  for (const auto& line : lines)
    if (line.find(" cpu:") != std::string::npos) process_lines.push_back(line);
  ASSERT_EQ(process_lines.size(), 4u) << ::testing::PrintToString(process_lines);
  EXPECT_EQ(process_lines[0], "EvixHeadless.exe cpu:-1 private memory:0");
  EXPECT_EQ(process_lines[1], "Morvane.exe cpu:-1 private memory:0");
  EXPECT_EQ(process_lines[2], "MorvaneStore.exe cpu:-1 private memory:0");
  EXPECT_EQ(process_lines[3].rfind("JzwtalkAppHost.exe cpu:", 0), 0u) << process_lines[3];
  EXPECT_EQ(lines.back().rfind("system cpu usage:", 0), 0u);
}

TEST_F(DiagnosisLogTest, AMissingFolderGetsNoFile) {
  diagnosis::WriteDiagnosisLog("C:\\nowhere");
  // Neither the log nor its folder is created.
  EXPECT_FALSE(platform::PathExists("C:\\nowhere"));
}

TEST(SystemCpuUsage, MeasuresSinceThePreviousSampleAndNeverMakesUpAFigure) {
  diagnosis::SystemCpuUsage usage;
  struct Step {
    std::optional<platform::SystemTimes> times;  // idle, kernel (idle included), user
    int32_t expected;
  } steps[] = {
      {platform::SystemTimes{750, 900, 100}, 25},  // from system start
      {platform::SystemTimes{750, 900, 100}, -1},  // no time passed: nothing measured
      {std::nullopt, -1},                          // unreadable: the sample stays
      {platform::SystemTimes{800, 1000, 200}, 75},
  };
  // Worked steps. The first sample has kernel plus user 1000, of which idle is 750, so busy 250
  // gives 25. The repeat has no elapsed time, so it gives -1. The unreadable sample gives -1 and
  // keeps the stored sample. The last step is therefore measured against the first: idle +50 of a
  // total +200 means busy 150, which gives 75.
  int i = 0;
  for (const auto& s : steps) EXPECT_EQ(usage.Measure(s.times), s.expected) << "step " << i++;
}

TEST(DiagnosisNames, LogNameFilterAndVersionFolders) {
  // .log and .xlog pass but .LOG does not, so the check is case-sensitive. logcatd and tombstone
  // count only as name prefixes, which is why my_logcatd fails.
  for (auto [name, passes] : std::vector<std::pair<std::string, bool>>{
           {"a.log", true}, {"a.xlog", true}, {"a.LOG", false}, {"a.txt", false}, {"logcatd.1", true},
           {"tombstone_00", true}, {"context_menu.dat", true}, {"my_logcatd", false}})
    EXPECT_EQ(diagnosis::PassesLogNameFilter(name), passes) << name;
  // Only a name of exactly four dot-separated, all-digit parts counts as a version folder.
  for (auto [name, version] : std::vector<std::pair<std::string, bool>>{
           {"5.1.0.12", true}, {"5.1.0", false}, {"5.1.0.1.2", false}, {"a.b.c.d", false}, {"5.1.0.1x", false}})
    EXPECT_EQ(diagnosis::IsFourPartVersion(name), version) << name;
}

class DiagnosisArchiveTest : public DiagnosisTest {
 protected:
  void SetUp() override {
    DiagnosisTest::SetUp();
    ProductEnv& env = ProductEnv::Instance();
    // The main client's root, the data root and temporary subfolder 0. Subfolder 0 holds the
    // archives, the staging folders and the product's temporary logs.
    main_root_ = env.GetComponentRoot(ComponentType::kMainClient, true);
    data_root_ = env.GetDataRoot();
    temp_ = env.GetTempSubdir(0);
  }
  // The default archive name; other names let concurrent runs write apart.
  std::string Archive(const std::string& name = "MorvaneDiagnosis-1.7z") { return temp_ + "\\" + name; }
  std::map<std::string, std::string> Unpack(const std::string& archive) {
    return diagnosis_test::UnpackWith7z(platform::HostPath(archive), machine_.host() + "/unpacked");
  }
  std::set<std::string> Names(const std::map<std::string, std::string>& entries) {
    std::set<std::string> out;
    for (const auto& [name, bytes] : entries) out.insert(name);
    return out;
  }
  // A staging folder is any entry whose name starts with "MorvaneDiagnosis.". Archives are named
  // "MorvaneDiagnosis-..." and so never match.
  bool StagingLeft() {
    for (const auto& e : platform::ListDirectory(temp_))
      if (e.name.rfind("MorvaneDiagnosis.", 0) == 0) return true;
    return false;
  }
  std::string main_root_, data_root_, temp_;
};

TEST_F(DiagnosisArchiveTest, HoldsExactlyTheProductLogsUnderTheirTags) {
  diagnosis_test::Install7zLibrary();
  // Setup logs of two components, one nested; a file of another kind; a sub-folder's log.
  PutFile(data_root_ + "\\Component\\Engine\\logs\\setup.log", "engine setup");
  PutFile(data_root_ + "\\Component\\Engine\\logs\\notes.txt");
  PutFile(data_root_ + "\\Component\\Engine\\logs\\deep\\inner.log");
  PutFile(data_root_ + "\\Component\\Engine\\logs\\deep2\\inner.log");  // same name: first stays
  PutFile(data_root_ + "\\Component\\Sub\\Image\\logs\\img.log");
  // The main client's version folders.
  PutFile(main_root_ + "\\5.1.0.1\\logs\\client.log", "client");
  PutFile(main_root_ + "\\5.1.0\\logs\\not_a_version.log");
  PutFile(main_root_ + "\\5.1.0.1\\render\\render.log");
  PutFile(main_root_ + "\\5.1.0.1\\qeb_core.log");
  PutFile(main_root_ + "\\5.1.0.1\\qeb_core.txt");
  PutFile(main_root_ + "\\5.1.0.1\\morvane_drv0.log");
  PutFile(main_root_ + "\\5.1.0.1\\other.log");
  // The app folder: logcat files, its logs with a tombstone folder.
  const std::string app = ProductEnv::Instance().GetDataAppDir();
  PutFile(app + "\\logcatd.0");
  PutFile(app + "\\logs\\q.log");
  PutFile(app + "\\logs\\tombstone_01\\t.txt");
  // The product's temporary folder and the user's.
  PutFile(temp_ + "\\morvane_install.log", "install log");
  PutFile(temp_ + "\\CEF_Morvane.log");
  PutFile(temp_ + "\\unlisted.log");
  const std::string user_temp = platform::KnownFolderPath(platform::KnownFolder::kTemp);
  PutFile(user_temp + "\\AndroidEmulator\\emu.log");
  // Links out of the log folders are not followed.
  PutFile("C:\\Secret\\secret.log", "private");
  const std::string logs_host = platform::HostPath(data_root_ + "\\Component\\Engine\\logs");
  // Symlinks from the setup logs folder to a file and a folder under C:\Secret. Nothing reached
  // through them appears in the expected set.
  ASSERT_EQ(::symlink(platform::HostPath("C:\\Secret\\secret.log").c_str(), (logs_host + "/linked.log").c_str()), 0);
  ASSERT_EQ(::symlink(platform::HostPath("C:\\Secret").c_str(), (logs_host + "/linked_dir").c_str()), 0);
  // Event logs: a recent and an old event of the Application log; no System log.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  std::filesystem::create_directories(platform::MachineRoot() + "/eventlog");
  // Each event line is a millisecond timestamp, a tab, then text. One event is an hour old; the
  // other is 300000000 ms old, about 83 hours. Only the recent line reaches Application.evtx.
  std::ofstream(platform::MachineRoot() + "/eventlog/Application.log")
      << now_ms - 3600000 << "\trecent\n" << now_ms - 300000000 << "\told\n";

  // A file already at the archive path must not stop packing, and none of its bytes become an
  // entry.
  PutFile(Archive(), "an archive of an earlier run");
  ASSERT_TRUE(diagnosis::PackDiagnosis(Archive(), {}));
  const auto entries = Unpack(Archive());
  const std::set<std::string> expected = {
      "diagnosis.log",
      "Application.evtx",
      "[setup-Engine]setup.log",
      "[setup-Engine]inner.log",
      "[setup-Image]img.log",
      "[morvane-5.1.0.1]client.log",
      "[qeb-5.1.0.1]render.log",
      "[qeb-5.1.0.1]qeb_core.log",
      "[qeb-5.1.0.1]morvane_drv0.log",
      "[qeb_android]logcatd.0",
      "[qeb]q.log",
      "[temp-install]morvane_install.log",
      "[temp-cef]CEF_Morvane.log",
      "[render]emu.log",
  };
  // The comparison is on the exact set of names: each name is a bracketed tag followed by the file
  // name. Of two files with the same tag and name, only one entry is kept.
  EXPECT_EQ(Names(entries), expected);
  EXPECT_EQ(entries.count("[setup-Engine]setup.log") ? entries.at("[setup-Engine]setup.log") : "", "engine setup");
  EXPECT_EQ(entries.count("Application.evtx") ? entries.at("Application.evtx") : "",
            std::to_string(now_ms - 3600000) + "\trecent\n");
  EXPECT_FALSE(StagingLeft());
}

// A program that can write into a log folder can give its files names that no Windows
// folder holds: a path onto the host's root, one two folders up, one that is the folder
// itself. The archive takes none of what they would name, and the walk ends.
TEST_F(DiagnosisArchiveTest, NamesNoWindowsFolderCanHoldAreNotFollowedOutOfTheLogFolders) {
  diagnosis_test::Install7zLibrary();
  const std::string user_temp = platform::KnownFolderPath(platform::KnownFolder::kTemp);
  const std::string emulator_logs = user_temp + "\\AndroidEmulator";
  const std::string setup_logs = data_root_ + "\\Component\\Engine\\logs";
  PutFile(emulator_logs + "\\emu.log", "emulator");
  PutFile(emulator_logs + "\\name with spaces.log", "spaces");
  PutFile(emulator_logs + "\\\xE6\x97\xA5\xE5\xBF\x97.log", "unicode");
  PutFile(setup_logs + "\\setup.log", "engine setup");
  // Files the names would reach: one outside the machine's drives (through "Z:", the host's
  // root), one two folders above each log folder; and the log folder itself, for ".\.".
  const std::string outside_host = machine_.host() + "/outside";
  std::filesystem::create_directories(outside_host);
  std::ofstream(outside_host + "/secret.log") << "private";
  // The outside file's Windows path runs through the Z: drive that maps the host's root. That
  // whole path is then used below as a file name.
  const std::string secret = platform::WindowsPath(outside_host + "/secret.log");
  ASSERT_EQ(secret.substr(0, 3), "Z:\\");
  for (const std::string& folder : {emulator_logs, setup_logs}) {
    PutFile(platform::JoinPath(platform::ParentPath(platform::ParentPath(folder)), "other.log"), "two up");
    const std::string host = platform::HostPath(folder);
    // On the host a backslash is an ordinary character in a file name, so each of these names is
    // one planted file directly inside the log folder.
    for (const std::string& name : {secret, std::string("..\\..\\other.log"), std::string(".\\.")})
      ASSERT_TRUE(std::ofstream(host + "/" + name) << "planted") << folder << " " << name;
  }

  ASSERT_TRUE(diagnosis::PackDiagnosis(Archive(), {}));
  const auto entries = Unpack(Archive());
  const std::set<std::string> expected = {
      "diagnosis.log",
      "[render]emu.log",
      "[render]name with spaces.log",
      "[render]\xE6\x97\xA5\xE5\xBF\x97.log",
      "[setup-Engine]setup.log",
  };
  EXPECT_EQ(Names(entries), expected);
  for (const auto& [name, bytes] : entries)
    EXPECT_TRUE(bytes != "private" && bytes != "two up" && bytes != "planted") << name;
  EXPECT_EQ(entries.count("[render]emu.log") ? entries.at("[render]emu.log") : "", "emulator");
  EXPECT_FALSE(StagingLeft());
}

TEST_F(DiagnosisArchiveTest, WithoutTheLibraryPackingFailsAndLeavesNothing) {
  // Without the library, an earlier archive at the path is removed too, and no staging folder is
  // left.
  PutFile(Archive(), "an archive of an earlier run");
  EXPECT_FALSE(diagnosis::PackDiagnosis(Archive(), {}));
  EXPECT_FALSE(platform::PathExists(Archive()));
  EXPECT_FALSE(StagingLeft());
}

TEST_F(DiagnosisArchiveTest, ExtraFilesBelowFiftyMebibytesAreTaken) {
  diagnosis_test::Install7zLibrary();
  // A file of exactly the limit is left out; one byte less is taken. The missing file and the
  // folder among the extras add no entry.
  for (auto [size, taken] : std::vector<std::pair<uint64_t, bool>>{{diagnosis::kExtraFileLimit, false},
                                                                   {diagnosis::kExtraFileLimit - 1, true}}) {
    SCOPED_TRACE(size);
    const std::string extra = "C:\\extra\\big.bin";
    PutFile(extra, "");
    platform::File f;
    ASSERT_EQ(f.Open(extra, platform::File::Mode::kReadWrite), 0u);
    ASSERT_EQ(f.Resize(size), 0u);
    f.Close();
    ASSERT_TRUE(diagnosis::PackDiagnosis(Archive(), {extra, "C:\\extra\\missing.bin", "C:\\extra"}));
    const auto names = Names(Unpack(Archive()));
    // Both cases pack to the same archive path, so the second pack's entries replace the first's.
    EXPECT_EQ(names.count("big.bin") == 1, taken);
    EXPECT_EQ(names.size(), taken ? 2u : 1u);  // with diagnosis.log
  }
}

// A run killed while it gathered leaves its staging folder, with copies of the product's
// logs; the next run removes it, and leaves those of runs that still go on.
TEST_F(DiagnosisArchiveTest, StagingFoldersOfKilledRunsAreRemovedByTheNextRun) {
  diagnosis_test::Install7zLibrary();
  // A process that is then killed: its run is gone.
  const std::string sleeper = "/bin/sleep";
  std::vector<char*> argv = {const_cast<char*>(sleeper.c_str()), const_cast<char*>("60"), nullptr};
  pid_t victim = 0;
  ASSERT_EQ(posix_spawn(&victim, sleeper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // The start time is read while the victim runs. After the kill, that pid and start time name a
  // run that no longer exists.
  const auto victim_start = platform::ProcessStartTime(static_cast<uint32_t>(victim));
  ASSERT_TRUE(victim_start.has_value());
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
  const uint32_t self = platform::CurrentProcessId();
  const uint64_t self_start = platform::ProcessStartTime(self).value_or(0);
  struct Case {
    std::string name;
    bool kept;
  };
  // Names are MorvaneDiagnosis.<pid>.<start time>.<number>. A folder is kept only if its pid is a
  // live process with the same start time. self_start + 1 gives this pid with another start time,
  // and a name without any start time is removed.
  const Case cases[] = {
      {fmt::format("MorvaneDiagnosis.{}.{}.0", victim, *victim_start), false},  // killed
      {fmt::format("MorvaneDiagnosis.{}.{}.3", self, self_start + 1), false},     // an earlier run under a reused id
      {fmt::format("MorvaneDiagnosis.{}.7", victim), false},                      // without its start time
      {fmt::format("MorvaneDiagnosis.{}.{}.9", self, self_start), true},          // a run of this process, going on
      {"MorvaneDiagnosis.notes", true},                                           // not a staging folder
  };
  // Each folder holds a copied log, so removal must also take folders that are not empty.
  for (const auto& c : cases) PutFile(temp_ + "\\" + c.name + "\\[temp-install]morvane_install.log", "copy");
  ASSERT_TRUE(diagnosis::PackDiagnosis(Archive(), {}));
  for (const auto& c : cases) EXPECT_EQ(platform::PathExists(temp_ + "\\" + c.name), c.kept) << c.name;
}

TEST_F(DiagnosisArchiveTest, RunsAtOnceKeepTheirFilesApart) {
  diagnosis_test::Install7zLibrary();
  PutFile(temp_ + "\\launcher.log", "launcher");
  std::atomic<int> packed{0};
  // Two packs run at the same time into different archives. Both must succeed, and each archive
  // must hold only its own entries.
  std::thread other([&] { packed += diagnosis::PackDiagnosis(Archive("b.7z"), {}) ? 1 : 0; });
  packed += diagnosis::PackDiagnosis(Archive("a.7z"), {}) ? 1 : 0;
  other.join();
  EXPECT_EQ(packed.load(), 2);
  for (const char* name : {"a.7z", "b.7z"}) {
    const std::set<std::string> expected = {"diagnosis.log", "[temp-launcher]launcher.log"};
    EXPECT_EQ(Names(Unpack(Archive(name))), expected) << name;
  }
  EXPECT_FALSE(StagingLeft());
}

class DiagnosisUploadTest : public DiagnosisTest {
 protected:
  static constexpr int64_t kT0 = 17650000000000000;  // 100 ns units since 1970
};

TEST_F(DiagnosisUploadTest, TheServiceReceivesTheArchiveUnderItsKey) {
  diagnosis_test::Install7zLibrary();
  PutFile(ProductEnv::Instance().GetTempSubdir(0) + "\\morvane_install.log", "install log");
  // The clock always returns kT0, and the runner calls the body at once. So packing and upload
  // finish before Start returns, and the peer's requests can be read right after.
  diagnosis::DiagnosisUploader uploader({[] { return kT0; }, [](std::function<void()> body) {
                                           body();
                                           return true;
                                         }});
  const std::string key = uploader.Start();
  // The key joins the local date, the device id and the tick, under morvane/diagnosis.
  EXPECT_EQ(key, fmt::format("morvane/diagnosis/{}/{}/{}.7z", diagnosis::FormatLocalDate(),
                             TolvexClient::TolvexDeviceId(), kT0));
  const std::string archive = ProductEnv::Instance().GetTempSubdir(0) + fmt::format("\\MorvaneDiagnosis-{}.7z", kT0);
  ASSERT_TRUE(platform::PathExists(archive));

  const auto uploads = peer_->Requests("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["body"]["remote_path"], key);
  const std::string stored = peer_->dir() + "/uploads/" + uploads[0]["body"]["stored_as"].get<std::string>();
  // The stored upload and the local archive unpack into separate scratch folders. Equal maps mean
  // the same entries with the same contents.
  const auto theirs = diagnosis_test::UnpackWith7z(stored, machine_.host() + "/theirs");
  const auto ours = diagnosis_test::UnpackWith7z(platform::HostPath(archive), machine_.host() + "/ours");
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(theirs, ours);
  EXPECT_EQ(ours.count("[temp-install]morvane_install.log"), 1u);
}

TEST_F(DiagnosisUploadTest, OneRequestPerMinuteAndThrottledRequestsGetTheAcceptedKey) {
  int64_t now = kT0;
  std::vector<std::function<void()>> workers;
  // Workers are only collected, never run, so the test sees the throttle without any packing or
  // upload.
  diagnosis::DiagnosisUploader uploader({[&] { return now; }, [&](std::function<void()> body) {
                                           workers.push_back(std::move(body));
                                           return true;
                                         }});
  const int64_t s = 10000000;  // one second
  struct Step {
    int64_t at;
    int64_t key_tick;  // the tick of the returned key
    size_t workers;
  } steps[] = {
      {kT0, kT0, 1},                      // the first request is always accepted
      {kT0 + 30 * s, kT0, 1},             // throttled: the accepted one's key
      {kT0 + 61 * s, kT0 + 61 * s, 2},    // a minute later: accepted
      {kT0 - 10 * s, kT0 + 61 * s, 2},    // clock set back: refused
      {kT0 + 120 * s, kT0 + 61 * s, 2},   // not yet 60 s past the stored time
      {kT0 + 121 * s, kT0 + 121 * s, 3},
  };
  // Trace of the steps. kT0 is accepted and stored; +30 s is throttled. +61 s is accepted. A clock
  // set before the stored tick is refused. +120 s is 59 s after +61 s, so it is refused. +121 s is
  // exactly 60 s after it, so it is accepted. Each refused request returns the key of the last
  // accepted tick.
  for (const auto& step : steps) {
    now = step.at;
    SCOPED_TRACE(step.at - kT0);
    const std::string key = uploader.Start();
    EXPECT_EQ(key, diagnosis::DiagnosisRemoteKey(std::to_string(step.key_tick)));
    EXPECT_EQ(workers.size(), step.workers);
  }
}

TEST_F(DiagnosisUploadTest, AWorkerThatCannotStartGivesNoKeyAndDoesNotCount) {
  bool can_start = false;
  // A runner that refuses the body gives an empty key and stores no tick, so the next request at
  // the same time is accepted.
  diagnosis::DiagnosisUploader uploader({[] { return kT0; }, [&](std::function<void()>) { return can_start; }});
  EXPECT_EQ(uploader.Start(), "");
  can_start = true;
  EXPECT_EQ(uploader.Start(), diagnosis::DiagnosisRemoteKey(std::to_string(kT0)));
}

TEST_F(DiagnosisUploadTest, SuccessIsAStatusBelow300WithoutATransportError) {
  const std::string archive = "C:\\up\\a.7z";
  PutFile(archive, "archive bytes");
  struct Case {
    nlohmann::json fault;
    bool ok;
  } cases[] = {
      {nullptr, true},
      {{{"kind", "status"}, {"status", 299}}, true},
      // A redirect is not followed: the archive went nowhere.
      {{{"kind", "redirect"}, {"status", 302}}, false},
      {{{"kind", "status"}, {"status", 399}}, false},
      {{{"kind", "status"}, {"status", 400}}, false},
      {{{"kind", "status"}, {"status", 503}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    peer_->Reset();
    // A null fault leaves the peer answering normally. Only a status below 300 with no transport
    // error counts as success.
    SetFaultOn("upload", c.fault);
    EXPECT_EQ(diagnosis::Upload("morvane/diagnosis/k.7z", archive), c.ok);
  }
  // A missing archive fails before any request is sent.
  EXPECT_FALSE(diagnosis::Upload("morvane/diagnosis/k.7z", "C:\\up\\missing.7z"));
  EXPECT_EQ(peer_->Requests("upload").size(), 1u);  // since the last reset; the missing one sent nothing
}

TEST_F(DiagnosisUploadTest, InTheApiDebugModeTheTestServiceReceivesIt) {
  const std::string archive = "C:\\up\\a.7z";
  PutFile(archive, "archive bytes");
  // A value of 1 for api_debug_mode under the product's base key in the current-user hive sends
  // the upload to the test service.
  ASSERT_EQ(platform::RegWriteQword(platform::RegHive::kCurrentUser, ProductEnv::Instance().base_key(),
                                    "api_debug_mode", 1),
            0u);
  EXPECT_TRUE(diagnosis::Upload("morvane/diagnosis/k.7z", archive));
  const auto uploads = peer_->Requests("upload");
  ASSERT_EQ(uploads.size(), 1u);
  // The request's host must start with the test URL minus its first eight characters.
  EXPECT_EQ(uploads[0]["host"].get<std::string>().rfind(peer_->test_url().substr(8), 0), 0u) << uploads[0].dump();
}

}  // namespace
