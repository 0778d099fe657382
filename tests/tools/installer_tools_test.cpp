// The installer's small tools: the installer-state message received by a real store SDK
// host process, the uninstaller started with its options and left running, and the
// application icon written back as an .ico file from the program's resources.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/resources/resources.h"
#include "src/ipc/ipc.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "src/tool/cancel_install/cancel_install.h"
#include "src/tool/icon_extract/icon_extract.h"
#include "src/tool/installer_state/installer_state.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ToolsTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ProductEnv::Instance().Init("Morvane");
    // The process log starts afresh in this case's machine root.
    FileLogger::Instance().ResetForTesting();
    FileLogger::Instance().Start("morvane_install", std::ios::app);
  }
  void TearDown() override { FileLogger::Instance().Stop(); }
  static std::string StopAndReadLog() {
    FileLogger::Instance().Stop();
    std::string log;
    platform::ReadFileBytes(FileLogger::Instance().log_path(), log);
    return log;
  }
};

TEST_F(ToolsTest, InstallerStateReachesTheStoreSdkHostAsJsonText) {
  ipc::InitIpcOnce(ipc::Installer);
  ipc_test::PeerProcess host({"--type", "20001"});
  ASSERT_TRUE(host.WaitEvent("ready"));

  SendInstallerState("start_install", "sdk-product-x", 4242);
  SendInstallerState("end_install", "sdk-product-x", std::nullopt);

  std::vector<json> received;
  while (received.size() < 2) {
    auto e = host.WaitEvent("packet", std::chrono::seconds(10));
    ASSERT_TRUE(e) << "after " << received.size() << " messages";
    const json& packet = (*e)["packet"];
    if (packet["msg_id"] != kInstallerStateMessageId) continue;
    EXPECT_EQ(packet["to"], ipc::VovavOdi);
    EXPECT_EQ(packet["from"], ipc::Installer);
    // The data is a JSON text value holding the record, not the record itself.
    ASSERT_TRUE(packet["data"].is_string()) << packet.dump();
    const json record = json::parse(packet["data"].get<std::string>());
    if (!received.empty() && received.back() == record) continue;  // the same send in the other namespace
    received.push_back(record);
  }
  EXPECT_EQ(received[0], (json{{"state", "start_install"}, {"product_id", "sdk-product-x"}, {"hwnd", 4242}}));
  EXPECT_EQ(received[1], (json{{"state", "end_install"}, {"product_id", "sdk-product-x"}}));
  host.Write("exit");
  ipc::IpcShutdown(false);
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("send state:start_install"), std::string::npos);
  EXPECT_NE(log.find("send state:end_install"), std::string::npos);
}

TEST_F(ToolsTest, InstallerStateWithoutAnSdkHostLogsBothFailedSends) {
  ipc::InitIpcOnce(ipc::Installer);
  SendInstallerState("end_install", "p", std::nullopt);
  ipc::IpcShutdown(false);
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("send ipc to pcovksdk failed. is uac mode:true"), std::string::npos) << log;
  EXPECT_NE(log.find("send ipc to pcovksdk uac failed.is uac mode:false"), std::string::npos) << log;
}

TEST_F(ToolsTest, UninstallStartsTheUninstallerWithItsOptionsAndDoesNotWait) {
  ASSERT_TRUE(ProductEnv::Instance().SetInstallPath("C:\\Program Files\\Veltrix\\Morvane"));
  const std::string root = ProductEnv::Instance().GetComponentRoot(ComponentType::kMainClient, true);
  ASSERT_EQ(UninstallerPath(), root + "\\Uninstall.exe");
  const std::string host_root = platform::HostPath(root);
  const std::string records = machine_.host() + "/starts.jsonl";
  fs::copy_file(testing_support::BinaryDir() + "/peers/product_stub/product_stub", host_root + "/Uninstall.exe");
  // The stand-in stays a minute: Uninstall must have returned long before it ends.
  std::ofstream(host_root + "/Uninstall.exe.peer.json") << json{{"record", records}, {"delay_ms", 60000}}.dump();

  Uninstall();

  ASSERT_TRUE(testing_support::WaitFor([&] { return ReadHost(records).find('\n') != std::string::npos; }));
  const json start = json::parse(ReadHost(records).substr(0, ReadHost(records).find('\n')));
  EXPECT_EQ(start["argv"], (json{"--cancel-install", "1", "--force-uninstall", "1"}));
  EXPECT_EQ(start["cwd"], fs::canonical(host_root).string());
  const pid_t pid = start["pid"].get<pid_t>();
  EXPECT_EQ(::kill(pid, 0), 0) << "the uninstaller should still be running";
  ::kill(pid, SIGKILL);
  StopAndReadLog();
}

TEST_F(ToolsTest, UninstallWithoutAnUninstallerOnlyLogs) {
  ASSERT_TRUE(ProductEnv::Instance().SetInstallPath("C:\\Program Files\\Veltrix\\Morvane"));
  Uninstall();
  EXPECT_NE(StopAndReadLog().find("uninstaller not exist."), std::string::npos);
}

// The test program carries three_images.ico as its icon group 101: images of 1000, 2000 and
// 3000 bytes, laid out in the file exactly as the extraction lays them out.
TEST_F(ToolsTest, TheIconGroupIsWrittenBackAsTheIcoItCameFrom) {
  const std::string out = machine_.host() + "/icon.ico";
  {
    std::ofstream file(out, std::ios::binary);
    ReleaseIconResource(file);
  }
  const std::string written = ReadHost(out);
  ASSERT_EQ(written.size(), 6054u);
  EXPECT_EQ(static_cast<uint8_t>(written[4]), 3);
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<uint8_t>(written[at + static_cast<size_t>(i)]);
    return v;
  };
  EXPECT_EQ(le32(6 + 12), 54u);
  EXPECT_EQ(le32(22 + 12), 1054u);
  EXPECT_EQ(le32(38 + 12), 3054u);
  EXPECT_EQ(le32(22 + 8), 2000u);
  EXPECT_EQ(written, ReadHost(testing_support::SourceDir() + "/tests/tools/three_images.ico"));
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("write offset 22 len 16 offset 1054 len 2000"), std::string::npos) << log;
  EXPECT_NE(log.find("success release icon"), std::string::npos);
}

// The icon goes to a platform file through its seekable stream buffer byte for byte.
TEST_F(ToolsTest, TheIconReachesAPlatformFileWholeThroughItsStreamBuffer) {
  {
    platform::File file;
    ASSERT_EQ(file.Open("C:\\icon.ico", platform::File::Mode::kCreateTruncate), 0u);
    platform::FileWriteBuf buffer(file);
    std::ostream out(&buffer);
    ReleaseIconResource(out);
    EXPECT_TRUE(out.good());
    EXPECT_EQ(buffer.error(), 0u);
  }
  EXPECT_EQ(ReadHost(platform::HostPath("C:\\icon.ico")),
            ReadHost(testing_support::SourceDir() + "/tests/tools/three_images.ico"));
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("success release icon"), std::string::npos) << log;
  EXPECT_EQ(log.find("release icon failed"), std::string::npos) << log;
}

// A stream that refuses a seek past its end (a string stream) gets less than the icon: the
// release says it failed instead of logging its success.
TEST_F(ToolsTest, AStreamThatRefusesSeeksPastItsEndLogsAFailedRelease) {
  std::ostringstream bytes;
  ReleaseIconResource(bytes);
  EXPECT_LT(bytes.str().size(), 6054u);
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("release icon failed. write failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("success release icon"), std::string::npos) << log;
}

TEST_F(ToolsTest, AnIconThatIsMissingLeavesItsEntryUnwrittenAndAGroupThatIsMissingWritesNothing) {
  // Group 102: two entries, the first naming icon 1 (1000 bytes), the second an icon that
  // does not exist.
  static const unsigned char group[] = {0, 0, 1, 0, 2, 0,                                  //
                                        16, 16, 0, 0, 1, 0, 32, 0, 0xE8, 3, 0, 0, 1, 0,   //
                                        32, 32, 0, 0, 1, 0, 32, 0, 0xD0, 7, 0, 0, 99, 0};
  platform::RegisterResource("14", "102", group, group + sizeof group);
  const std::string out = machine_.host() + "/partial.ico";
  {
    std::ofstream file(out, std::ios::binary);
    ReleaseIconGroup(file, 102);
  }
  const std::string written = ReadHost(out);
  ASSERT_EQ(written.size(), 6u + 32u + 1000u);
  EXPECT_EQ(static_cast<uint8_t>(written[4]), 2);  // the header still counts both
  EXPECT_EQ(written.substr(22, 16), std::string(16, '\0'));
  EXPECT_EQ(static_cast<uint8_t>(written[6 + 12]), 38);

  const std::string none = machine_.host() + "/none.ico";
  {
    std::ofstream file(none, std::ios::binary);
    ReleaseIconGroup(file, 555);
  }
  EXPECT_EQ(ReadHost(none).size(), 0u);
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("not find icon 99"), std::string::npos);
  EXPECT_NE(log.find("warning!. not find icon res"), std::string::npos);
}

}  // namespace
