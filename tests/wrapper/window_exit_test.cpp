// The installer window's exit when two requests for it meet: a stop request from the store's
// SDK host (message 50002, run on a messaging thread) and a job notice of a cancelled install
// with the uninstall flag (run on the UI thread), in both orders. The exit runs once, so the
// card is reported hidden once; the notice that follows a stop shows no failure box. The
// events are counted where they end up: the real report set-up, reporter and report SDK
// upload them to the report collector.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/impl/install.h"
#include "src/ipc/client_type.h"
#include "src/ipc/ipc.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/params/report_setup.h"
#include "src/morvane_report/reporter/reporter.h"
#include "src/product_env/product_env.h"
#include "src/wrapper/install_window.h"
#include "tests/ipc/peer_process.h"
#include "tests/report_sdk/collector_fixture.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait.h"
#include "tests/wrapper/waiting_install.h"
#include "uikit/app.h"
#include "uikit/headless.h"
#include "uikit/skin.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libharfbuzz\nleak:libglib\nleak:libgobject\n";
}

namespace {

namespace headless = ui::headless;

std::string SkinBytes() {
  std::string bytes;
  platform::ReadFileBytes(platform::WindowsPath(testing_support::BinaryDir() + "/skin/morvane_skin.zip"), bytes);
  return bytes;
}

std::string ReadLog() {
  std::string log;
  platform::ReadFileBytes(FileLogger::Instance().log_path(), log);
  return log;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The window with its worker started as the install button starts it.
class JobWindow : public InstallWindow {
 public:
  using InstallWindow::StartWorker;
};

class WindowExitTest : public report_test::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    TransportMgr::ResetForTesting();
    ProductEnv::Instance().Init("Morvane");
    FileLogger::Instance().ResetForTesting();
    FileLogger::Instance().Start("morvane_install", std::ios::app);
    ASSERT_TRUE(ui::Init(ui::BackendKind::kHeadless, std::make_shared<ui::ManualClock>(0)));
    ASSERT_TRUE(ui::SetSkinZip(SkinBytes()));
    headless::ResetScripts();
    WindowServices services = DefaultWindowServices();
    services.fetch_kvx_group = [] { return KvxGroupConfig{"123456789", "https://group.example/join?g=1"}; };
    services.uninstall = [this] { ++uninstalls_; };
    SetWindowServices(services);
    GConfig& c = GConfig::Instance();
    c.install_params.app_id = "";
    c.sdk_product.clear();
    c.ctrl_flags = kCtrlUninstallOnFail;
    c.error_code = 0;
    c.disable_self_update = true;
  }
  void TearDown() override {
    testing_support::WaitFor([] { return RunningWindowWorkers() == 0; });
    headless::ResetScripts();
    ui::ResetSkin();
    ipc::IpcResetForTesting();
    FileLogger::Instance().Stop();
    EXPECT_TRUE(morvane_report::WaitProbeThreadForTesting(std::chrono::seconds(30)));
    CollectorTest::TearDown();
  }

  // A window on `card` with its job (a stop request needs one), running when `start`. The
  // card is set without a transition, whose own events would report another card hidden.
  std::shared_ptr<JobWindow> OpenWindow(const std::string& card, bool start) {
    auto window = std::make_shared<JobWindow>();
    auto job = std::make_unique<WaitingInstall>(window);
    WaitingInstall* running = job.get();
    window->SetJob(std::move(job));
    EXPECT_TRUE(window->Create(0, "installer", {}));
    window->ShowCard("none_card", card);
    if (start) {
      EXPECT_TRUE(window->StartWorker());
      EXPECT_TRUE(testing_support::WaitFor([&] { return running->downloading(); }));
    }
    return window;
  }
  void PostCancelled(InstallWindow& window) {
    window.OnInstallState(InstallStateInfo(kStateCancelled));
    headless::RunPending();
  }
  // Sends the stop and waits until its handler has run the exit and returned.
  void Stop(ipc_test::PeerProcess& host, size_t stops_before) {
    host.Write(fmt::format(R"(send {} 50002 {{"code":2}})", static_cast<int>(ipc::Installer)));
    const auto sent = host.WaitEvent("sent");
    ASSERT_TRUE(sent && (*sent)["ok"] == true);
    ASSERT_TRUE(testing_support::WaitFor([&] { return Occurrences(ReadLog(), "[user-ctrl] stop") > stops_before; }))
        << ReadLog();
    headless::RunPending();
  }

  // card -> element -> how often it was reported hidden ("dt_imp_end"), at the collector.
  std::map<std::string, std::map<std::string, int>> Hidden() const {
    std::map<std::string, std::map<std::string, int>> hidden;
    for (const auto& line : collector_->Lines()) {
      if (line.value("event_code", "") != "dt_imp_end") continue;
      const nlohmann::json& p = line["params"];
      ++hidden[p.value("card_id", "")][p.value("element_id", "")];
    }
    return hidden;
  }
  // Until the collector has the card's hidden report (uploads come in their own time).
  bool WaitHidden(const std::string& card) const {
    return testing_support::WaitFor([&] { return Hidden().count(card) > 0; }, std::chrono::seconds(30));
  }

  int uninstalls_ = 0;
};

TEST_F(WindowExitTest, AStopAndACancelledNoticeInEitherOrderExitOnceAndTheStopShowsNoFailureBox) {
  ASSERT_TRUE(collector_->Start());
  morvane_report::InitReport();
  ipc::InitIpcOnce(ipc::Installer);
  ipc_test::PeerProcess host({"--type", "20001"});
  ASSERT_TRUE(host.WaitEvent("ready"));

  // The stop first: the job's cancelled state, posted by its worker while the stop waits for
  // it, is the stop's own end.
  {
    auto window = OpenWindow("installing_card", true);
    Stop(host, 0);
    EXPECT_TRUE(window->finished());
    EXPECT_EQ(window->job()->state(), kStateCancelled);
    EXPECT_TRUE(window->GetCloseCode().has_value());
    EXPECT_TRUE(headless::ModalHistory().empty()) << "a failure box after a stop that was asked for";
    EXPECT_EQ(uninstalls_, 1);
    ASSERT_TRUE(WaitHidden("installing_card"));
  }
  // The notice first: its box and uninstall, then its exit; the stop finds the exit done.
  {
    headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
    auto window = OpenWindow("install_start_card", false);
    PostCancelled(*window);
    EXPECT_TRUE(window->GetCloseCode().has_value());
    ASSERT_EQ(headless::ModalHistory().size(), 1u);
    EXPECT_EQ(headless::ModalHistory()[0].texts["content_label"], "请重新安装");
    EXPECT_EQ(uninstalls_, 2);
    Stop(host, 1);
    EXPECT_EQ(headless::ModalHistory().size(), 1u);
    ASSERT_TRUE(WaitHidden("install_start_card"));
  }
  host.Write("exit");
  host.Wait();
  ipc::IpcShutdown(false);
  // What is still on its way goes up before the transport stops.
  morvane_report::Reporter::Instance().Shutdown();
  TransportMgr::Instance().Uninit();

  const std::string log = ReadLog();
  EXPECT_EQ(Occurrences(log, "[user-ctrl] stop"), 2u) << log;
  EXPECT_EQ(Occurrences(log, "install ended by a stop, no failure box"), 1u) << log;
  // In each order (one card each) the card's elements were reported hidden once.
  const auto hidden = Hidden();
  for (const char* card : {"installing_card", "install_start_card"}) {
    SCOPED_TRACE(card);
    ASSERT_TRUE(hidden.count(card));
    for (const auto& [element, count] : hidden.at(card)) EXPECT_EQ(count, 1) << element;
  }
}

}  // namespace
