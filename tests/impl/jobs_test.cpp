// The install jobs over local archives made by the 7z program, with the product's programs
// played by the stand-in and the store SDK host by the messaging peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/shell/shell_link.h"
#include "src/base/registry/registry.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/impl/install.h"
#include "src/impl/reinstall.h"
#include "src/ipc/ipc.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "src/wrapper/install_wrapper.h"
#include "tests/bit7z/archive_maker.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::RegHive;

// The product key checked in both HKLM and HKCU. SetUp puts kInstallDir and kDataDir into GConfig,
// and the job must write them back verbatim as InstallPath and the data value.
constexpr const char* kKey = "SOFTWARE\\Veltrix\\Morvane";
constexpr const char* kInstallDir = "C:\\Program Files\\Veltrix\\Morvane";
constexpr const char* kDataDir = "C:\\Program Files\\Veltrix\\MorvaneData";

// The built peer program that each archive's Setup.exe, and the regsvr32 in the repair test, is
// copied from. Its "<exe>.peer.json" file beside it gives the record file it appends a start line
// to and the exit code it returns.
std::string StubPath() { return testing_support::BinaryDir() + "/peers/product_stub/product_stub"; }

class JobsTest : public testing_support::MachineTest {
 public:
  void SetUp() override {
    // A function-local static runs the environment and IPC initialisation only once per process.
    // SetUp runs again for every test and, by hand, for every failure case.
    static bool once = [] {
      ProductEnv::Instance().Init("Morvane");
      ipc::InitIpcOnce(ipc::Installer);
      return true;
    }();
    (void)once;
    // GConfig is one shared instance, so each field a job reads or sets is reset here. Otherwise
    // an error code or message from one case would still be there in the next.
    GConfig& c = GConfig::Instance();
    c.install_directory = kInstallDir;
    c.data_directory = kDataDir;
    c.download_directory = std::string(kDataDir) + "\\Component";
    c.error_code = 0;
    c.detail_code_0 = 0;
    c.error_message.clear();
    c.current_component.clear();
    // Both paths sit under machine_.host(), so each new machine root gets its own start log and
    // work folder.
    records_ = machine_.host() + "/starts.jsonl";
    work_ = machine_.host() + "/work";
    fs::create_directories(work_);
    // HostPath maps the Windows-style download directory onto the host file system. InstallStage
    // looks for "<name>.7z" there.
    fs::create_directories(platform::HostPath(c.download_directory));
  }

  // An archive "<name>.7z" in the download folder holding `files` and a Setup.exe stand-in.
  void MakeComponent(const std::string& name, const std::vector<std::string>& files, int setup_exit = 0) {
    // The source tree is cleared first, so a later case that reuses a name does not carry over
    // files from an earlier one.
    const std::string src = work_ + "/" + name;
    fs::remove_all(src);
    fs::create_directories(src);
    // Every component gets its own copy of the peer as Setup.exe. setup_exit sets its exit code;
    // for example, 7 in "setup fails" must come out as kInstSetupFailed.
    fs::copy_file(StubPath(), src + "/Setup.exe");
    bit7z_test::WriteHostFile(src + "/Setup.exe.peer.json",
                              nlohmann::json{{"record", records_}, {"exit_code", setup_exit}}.dump());
    for (const auto& f : files) {
      // Nested names such as "resources/icon/apk.ico" need their parent folders before the file is
      // written.
      fs::create_directories(fs::path(src + "/" + f).parent_path());
      bit7z_test::WriteHostFile(src + "/" + f, "x");
    }
    const std::string archive = platform::HostPath(GConfig::Instance().download_directory + "\\" + name + ".7z");
    // Archiving "." with src as the working folder keeps the entries relative. -mx=0 stores them
    // without compression and -bd turns off the progress indicator.
    ASSERT_EQ(bit7z_test::Run7z({"a", "-bd", "-mx=0", archive, "."}, src), 0);  // stored: made at once
  }

  // Every peer copy appends to the same record file, one JSON line per start in start order, so
  // index 0 is the first program started.
  std::vector<nlohmann::json> Starts() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(records_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::string records_;
  std::string work_;
};

// A component of the list as its reader hands it on (the name checked).
data::Component Comp(uint64_t size, int32_t type, const char* name, const char* version = "") {
  // Only size, type, name and version are set, and the other two strings stay empty. The name goes
  // through ComponentName::Parse and is dereferenced, so only names it accepts may be passed.
  return {size, type, *data::ComponentName::Parse(name), "", "", version};
}

std::vector<data::Component> TwoComponents() {
  return {Comp(10, 1, "MorvaneStore", "3.0.91.0"), Comp(20, 2, "MorvaneEngine", "3.0.91.0")};
}
// The launcher and uninstaller names reappear in the expected registry commands. The "integrity
// files missing" case leaves some of these files out to get kInstFileMissing.
const std::vector<std::string> kStoreFiles = {"MorvaneLauncher.exe", "Uninstall.exe", "resources/icon/apk.ico"};

TEST_F(JobsTest, InstallStageSetsUpTwoComponentsAndPublishesEachStatusInOrder) {
  ipc_test::PeerProcess host({"--type", "20001"});
  // Waiting for "ready" before any job starts means no status packet goes out before the peer
  // listens.
  ASSERT_TRUE(host.WaitEvent("ready"));
  MakeComponent("MorvaneStore", kStoreFiles);
  MakeComponent("MorvaneEngine", {"engine.bin"});
  GConfig::Instance().install_params.morvane_main_version = "3.0.91.0";

  auto front_end = std::make_shared<InstallSilent>();
  Install job(front_end);
  job.set_components(TwoComponents());
  // The streamed error_message shows why a non-zero code came back.
  ASSERT_EQ(job.InstallStage(), 0) << GConfig::Instance().error_message;
  EXPECT_EQ(job.state(), kStateInstalled);

  // The store SDK host saw the statuses in order (each sent to both namespaces).
  std::vector<std::string> seen;
  // Packets with other msg_ids are skipped, and a status equal to the last one is dropped because
  // each is sent twice. The loop ends at "Installed" or fails after 10 s with no packet.
  while (seen.empty() || seen.back() != "Installed") {
    auto e = host.WaitEvent("packet", std::chrono::seconds(10));
    ASSERT_TRUE(e) << "after " << seen.size() << " statuses";
    const auto& data = (*e)["packet"]["data"];
    if ((*e)["packet"]["msg_id"] != 80001) continue;
    std::string s = data["status"].get<std::string>();
    // An Installing status is keyed with its progress. With two components the sequence must pass
    // through 0/2 and then 1/2.
    if (s == "Installing") s += " " + data["completedLength"].get<std::string>() + "/" + data["totalLength"].get<std::string>();
    if (seen.empty() || seen.back() != s) seen.push_back(s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"BeginInstall", "Installing 0/2", "Installing 1/2", "Installed"}));

  // Each setup ran with its options, in the component order.
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  // Both setups get the same argv: the install switch and the two no-link switches, each with
  // value 1.
  const nlohmann::json argv = {"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"};
  EXPECT_EQ(starts[0]["argv"], argv);
  EXPECT_EQ(starts[1]["argv"], argv);

  EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, kKey, "InstallPath"), kInstallDir);
  EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, kKey, "MorvaneData"), kDataDir);
  // Passing 9 as the default makes a missing value read back as 9, never as 0 or 1.
  EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, kKey, "ClientType", 9), 1u);
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), "3.0.91.0");
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane";
  EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, uninstall, "UninstallString"),
            "\"C:\\Program Files\\Veltrix\\Morvane\\Application\\Uninstall.exe\" --oem-uninstall=0 --uninstall-entry=2");
  EXPECT_EQ(base::ReadRegString(RegHive::kClassesRoot, "Morvane\\shell\\open\\command", ""),
            "\"C:\\Program Files\\Veltrix\\Morvane\\Application\\MorvaneLauncher.exe\" \"%1\"");
  EXPECT_EQ(base::ReadRegString(RegHive::kClassesRoot, "Morvane\\DefaultIcon", ""),
            "C:\\Program Files\\Veltrix\\Morvane\\Application\\MorvaneLauncher.exe,1");
  EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, std::string(kKey) + "\\Settings\\MorvaneStore",
                               "MorvaneAutoStartSwitch", 9),
            1u);
  EXPECT_TRUE(platform::PathExists(job.unzip_tool_path()));
  EXPECT_TRUE(platform::PathExists(std::string(kDataDir) + "\\Component\\MorvaneEngine\\engine.bin"));
  // Registered: the product no longer counts as an unfinished install.
  EXPECT_FALSE(IsInstallInProgress());
  // With the default 9, reading 9 back shows the InstallInProgress value was removed, not just set
  // to 0.
  EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, kKey, "InstallInProgress", 9), 9u);
  host.Write("exit");
}

TEST_F(JobsTest, EachFailingStepEndsWithItsCode) {
  // prepare shapes the files or machine facts before the job runs. code is what InstallStage must
  // return and also what GConfig::error_code must hold afterwards.
  struct Case {
    std::string label;
    std::function<void(JobsTest&)> prepare;
    std::vector<data::Component> components;
    int32_t code;
  };
  const std::vector<Case> cases = {
      // Nothing from a download stage and no cached list (no sdk-product): a failure, never 0.
      {"no component list", [](JobsTest&) {}, {}, kInstCompListFailed},
      {"missing archive", [](JobsTest&) {}, {Comp(1, 2, "MorvaneEngine")}, kInstUnzipFailed},
      {"damaged archive", [](JobsTest& t) {
         t.MakeComponent("MorvaneEngine", {"engine.bin"});
         const std::string a = platform::HostPath(GConfig::Instance().download_directory + "\\MorvaneEngine.7z");
         std::string b = bit7z_test::ReadHostFile(a);
         // Keeping only the first half of the archive makes extraction fail, giving the same
         // kInstUnzipFailed as a missing archive.
         bit7z_test::WriteHostFile(a, b.substr(0, b.size() / 2));
       }, {Comp(1, 2, "MorvaneEngine")}, kInstUnzipFailed},
      {"integrity files missing", [](JobsTest& t) { t.MakeComponent("MorvaneStore", {"Uninstall.exe"}); },
       {Comp(1, 1, "MorvaneStore")}, kInstFileMissing},
      {"setup fails", [](JobsTest& t) { t.MakeComponent("MorvaneEngine", {"e"}, 7); },
       {Comp(1, 2, "MorvaneEngine")}, kInstSetupFailed},
      {"registry refused", [](JobsTest&) { platform::SetFact("/elevated", false); },
       {Comp(1, 2, "MorvaneEngine")}, kInstRegistryFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh machine root, and SetUp is called again so that GConfig and the
    // folders are rebuilt inside it.
    testing_support::ScopedMachineRoot root;
    SetUp();
    c.prepare(*this);
    auto front_end = std::make_shared<InstallSilent>();
    Install job(front_end);
    JobTimings timings;
    // A no-op sleeper and a zero file_landed_wait keep the failure paths from waiting between
    // attempts.
    timings.sleeper = [](std::chrono::milliseconds) {};
    timings.file_landed_wait = std::chrono::milliseconds(0);
    job.set_timings(timings);
    job.set_components(c.components);
    EXPECT_EQ(job.InstallStage(), c.code);
    EXPECT_EQ(GConfig::Instance().error_code.load(), c.code);
    // Every failure must end in the error state. The checks below show that the in-progress mark
    // is gone and that a first install left no product key with an InstallPath.
    EXPECT_EQ(job.state(), kStateError);
    // The mark went with the product key, or was never written.
    EXPECT_FALSE(IsInstallInProgress());
    // A failed first install takes the product key away again.
    EXPECT_FALSE(platform::RegKeyExists(RegHive::kLocalMachine, kKey) &&
                 !base::ReadRegString(RegHive::kLocalMachine, kKey, "InstallPath").empty());
    // No case may create this folder beside the install folder.
    EXPECT_FALSE(fs::exists(machine_.host() + "/drives/C/Program Files/Veltrix/evil"));
  }
}

TEST_F(JobsTest, RepairThroughTheFrontEndRestoresNormalMode) {
  // An installed but incomplete product: registry and main client folder, no store UI library.
  GConfig& c = GConfig::Instance();
  // The scene is a registered product with its main client folder but without the store UI library
  // that Reinstall must put back.
  ASSERT_TRUE(ProductEnv::Instance().SetInstallPath(kInstallDir));
  base::WriteRegString(RegHive::kLocalMachine, kKey, "InstallPath", kInstallDir);
  base::WriteRegString(RegHive::kLocalMachine, kKey, "Version", "3.0.91.0");
  base::WriteRegDword(RegHive::kCurrentUser, kKey, "ClientType", 0);
  const std::string sys = platform::HostPath("C:\\Windows\\System32");
  fs::create_directories(sys);
  // The peer takes the place of regsvr32, so registering the context-menu extension is only
  // recorded.
  fs::copy_file(StubPath(), sys + "/regsvr32.exe");
  bit7z_test::WriteHostFile(sys + "/regsvr32.exe.peer.json", nlohmann::json{{"record", records_}}.dump());
  c.install_params.morvane_main_version = "3.0.91.0";
  c.install_params.create_desktop_link = 1;
  c.install_params.create_start_menu_link = 1;

  auto front_end = std::make_shared<InstallSilent>();
  auto job = std::make_unique<Reinstall>(front_end);
  JobTimings timings;
  timings.sleeper = [](std::chrono::milliseconds) {};
  // The no-op sleeper and a 100 ms assistant query time-out keep the repair from waiting in the
  // test.
  timings.assistant_query_timeout_ms = 100;
  job->set_timings(timings);
  // The front end owns the job after SetJob. It is expected to have run the job through by the
  // time Exec returns, as finished() then confirms.
  front_end->SetJob(std::move(job));
  front_end->Exec();
  EXPECT_EQ(c.error_code.load(), 0);
  EXPECT_TRUE(front_end->finished());

  // The repair also makes both shortcuts, because create_desktop_link and create_start_menu_link
  // were set to 1 above.
  EXPECT_TRUE(platform::PathExists(GetStoreUiDllPath()));
  platform::ShellLink link;
  const std::string desktop = platform::KnownFolderPath(platform::KnownFolder::kDesktop);
  ASSERT_EQ(platform::LoadShellLink(desktop + "\\维创拾光盒-畅玩手机软件游戏.lnk", &link), 0u);
  EXPECT_EQ(link.target, "C:\\Program Files\\Veltrix\\Morvane\\Application\\MorvaneLauncher.exe");
  // The trailing space after the quoted process name is part of the stored arguments.
  EXPECT_EQ(link.arguments, "--from \"2\" --launch-proc-name \"MorvaneStore.exe\" ");
  const std::string programs = platform::KnownFolderPath(platform::KnownFolder::kCommonPrograms);
  EXPECT_EQ(platform::LoadShellLink(programs + "\\维创拾光盒-畅玩手机软件游戏.lnk", &link), 0u);
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, "Software\\Classes\\.apk", ""), "Morvane.apk");
  EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, "Software\\Classes\\Morvane.apk\\shell\\open\\command", ""),
            "\"C:\\Program Files\\Veltrix\\Morvane\\Application\\MorvaneLauncher.exe\" --from \"13\" "
            "--launch-proc-name \"MorvaneStore.exe\" --local-install \"%1\" ");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);  // regsvr32 for the context-menu extension (Windows 10)
  // "/s" makes regsvr32 run without dialogs.
  EXPECT_EQ(starts[0]["argv"][0], "/s");
  EXPECT_NE(base::ReadRegString(RegHive::kLocalMachine,
                                "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane", "DisplayName"),
            "");
  // The protocol key's "URL Protocol" value is expected to hold the launcher path.
  EXPECT_EQ(base::ReadRegString(RegHive::kClassesRoot, "Morvane", "URL Protocol"),
            "C:\\Program Files\\Veltrix\\Morvane\\Application\\MorvaneLauncher.exe");
}

}  // namespace
