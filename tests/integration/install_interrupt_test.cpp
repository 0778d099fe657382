// Interrupted first installs of the real installer against the real back-end service: a run
// killed during the download, whose next run resumes from the downloader's resume index, and
// a running silent install paused, resumed and stopped by a stand-in of the store SDK host
// over messaging (message 50002), during the download (the service sends the archive slowly)
// and during the install stage (the engine's Setup.exe stand-in held until the test lets it
// go).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/registry/registry.h"
#include "src/base/process/named_mutex.h"
#include "src/base/registry/registry.h"
#include "src/base/text/json.h"
#include "tests/integration/first_install_fixture.h"
#include "tests/integration/installer_run.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using integration::FirstInstall;
using integration::InOrder;
using platform::RegHive;
using testing_support::WaitFor;
using namespace std::chrono_literals;
constexpr const char* kKey = integration::kProductKey;
constexpr const char* kVersion = integration::kProductVersion;
constexpr const char* kStoreArchive = "/archives/MorvaneStore.7z";
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane";
constexpr const char* kAppId = "com.example.game";  // the app of integration::kFirstInstallStamp
constexpr int kInstaller = 10008;  // the installer's client type on the messaging layer
constexpr int kCancelled = 102;
constexpr int kExitTimedOut = 103;

// The store SDK host's stand-in: it receives the installer's statuses (message 80001) and
// sends the controls (message 50002) to the installer.
class StoreHost {
 public:
  StoreHost() : peer_(std::vector<std::string>{"--type", "20001"}) { ready_ = peer_.WaitEvent("ready").has_value(); }
  bool ready() const { return ready_; }

  // Sends {"code": code, "app_id": the stamp's app}: 0 resume, 1 pause, 2 stop. (A request
  // for another app than the installer's is ignored.)
  bool Control(int code) {
    const nlohmann::json body = {{"code", code}, {"app_id", kAppId}};
    peer_.Write("send " + std::to_string(kInstaller) + " 50002 " + body.dump());
    auto sent = peer_.WaitEvent("sent");
    return sent && (*sent)["ok"] == true;
  }
  // Waits for a status of the installer (its "status" text), skipping the others.
  bool WaitStatus(const std::string& status, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto packet = peer_.WaitEvent("packet", left);
      if (!packet) return false;
      const nlohmann::json& p = (*packet)["packet"];
      if (p.value("msg_id", 0) != 80001 || !p["data"].is_object()) continue;
      const std::string got = p["data"].value("status", "");
      statuses_.push_back(got);
      if (got == status) return true;
    }
  }
  const std::vector<std::string>& statuses() const { return statuses_; }
  ~StoreHost() { peer_.Write("exit"); }

 private:
  ipc_test::PeerProcess peer_;
  bool ready_ = false;
  std::vector<std::string> statuses_;
};

// Waits until `count` has not changed for `still`, at most `limit`; the value it settled on.
template <typename Count>
std::optional<int64_t> SettledValue(Count count, std::chrono::milliseconds still, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int64_t last = count();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const int64_t now = count();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= still) {
      return last;
    }
  }
  return std::nullopt;
}

// Whether some process holds the named mutex; a free one is taken and let go at once.
bool MutexHeld(const char* name) {
  if (base::CreateNamedMutex(name, true)) return true;
  base::ReleaseNamedMutex(name, true);
  return false;
}
// The installer's single-instance mutex (a first install's) and its installing mutex.
constexpr const char* kSingleInstanceMutex = "MorvaneInstaller.exe";
constexpr const char* kInstallingMutex = "MorvaneInstaller.exe_is_installing";

bool LogHas(const std::string& needle) { return integration::ReadInstallLog().find(needle) != std::string::npos; }

// A stamped installer run in the background, so that the test can act while it runs.
class BackgroundInstall : public FirstInstall {
 protected:
  void StampAndStart() {
    Start({});
    exe_ = integration::StampInstaller(integration::kFirstInstallStamp);
    ASSERT_FALSE(exe_.empty());
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      integration::WaitProgram(pid_, 30);
    }
    FirstInstall::TearDown();
  }
  pid_t StartInstaller() {
    pid_ = integration::StartProgram(exe_, {"--engine-type", "1"});
    return pid_;
  }
  // The installer's exit code (none when it was killed or did not end); reads its log.
  std::optional<int> WaitInstaller() {
    auto rc = integration::WaitProgram(pid_, 120);
    pid_ = -1;
    log_ = integration::ReadInstallLog();
    return rc;
  }

  // Set up, registered and handed over to the store, once.
  void ExpectInstalled() {
    EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), kVersion);
    EXPECT_FALSE(base::ReadRegString(RegHive::kLocalMachine, kUninstallKey, "UninstallString").empty());
    EXPECT_EQ(Starts("Setup.exe").size(), 2u);
    // The store runs on its own: its record may come after the installer's exit.
    EXPECT_EQ(WaitStarts("MorvaneStore.exe", 1).size(), 1u);
  }

  std::string exe_;
  pid_t pid_ = -1;
};

// The archive of the store is large enough that, sent slowly by the service, its transfer
// lasts while the test interrupts it (it is stored, not compressed: more than one slice for
// the downloader). The downloader saves its resume index every 100 ms.
class InterruptedDownload : public BackgroundInstall {
 protected:
  static constexpr size_t kPayload = 4u << 20;
  static constexpr int64_t kSlowRate = 256 * 1024;

  void SetUp() override {
    store_payload_bytes_ = kPayload;
    StampAndStart();
    platform::SetSetting("/install/download_index_save_ms", 100);
    size_ = static_cast<int64_t>(fs::file_size(archives_ + "/MorvaneStore.7z"));
  }
  // The slices of the store's archive in its resume index (none while there is no index).
  struct IndexedSlice {
    int64_t begin = 0, end = 0, capacity = 0;
  };
  std::vector<IndexedSlice> IndexedSlices() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(machine_.host() + "/drives", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename() != "MorvaneStore.7z.efdindex") continue;
      std::ifstream in(it->path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.size() < 29) return {};
      const nlohmann::json index = base::ParseJsonOrDiscarded(text.substr(29));
      std::vector<IndexedSlice> slices;
      if (index.is_object() && index["slices"].is_array())
        for (const auto& s : index["slices"])
          slices.push_back({s.value("begin", int64_t{0}), s.value("end", int64_t{0}), s.value("capacity", int64_t{0})});
      return slices;
    }
    return {};
  }
  // The bytes of the store's archive that `slices` count as on disk.
  static int64_t OnDisk(const std::vector<IndexedSlice>& slices) {
    int64_t sum = 0;
    for (const auto& s : slices) sum += s.capacity;
    return sum;
  }
  int64_t IndexedBytes() const { return OnDisk(IndexedSlices()); }
  int64_t Served(int64_t after_seq = 0) const { return peer_->BodyBytes(kStoreArchive, after_seq); }
  // Starts the installer on the slow archive and waits until the transfer is under way and
  // the installer tells the store about it.
  void StartSlowDownload(StoreHost& store) {
    ASSERT_TRUE(store.ready());
    peer_->Throttle("archives", kSlowRate);
    ASSERT_GT(StartInstaller(), 0);
    ASSERT_TRUE(WaitFor([&] { return Served() > 0; }, 60s));
    ASSERT_TRUE(store.WaitStatus("active"));
  }

  int64_t size_ = 0;
};

TEST_F(InterruptedDownload, AKilledRunsDownloadResumesFromTheResumeIndexInTheNextRun) {
  peer_->Throttle("archives", kSlowRate);
  ASSERT_GT(StartInstaller(), 0);
  // Part of the archive is on disk and counted by the resume index: the installer dies.
  int64_t indexed = 0;
  ASSERT_TRUE(WaitFor([&] { return (indexed = IndexedBytes()) > 0; }, 60s)) << integration::ReadInstallLog();
  EXPECT_TRUE(MutexHeld(kSingleInstanceMutex));
  EXPECT_TRUE(MutexHeld(kInstallingMutex));
  uploads_cut_by_kills_ = true;
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  EXPECT_FALSE(WaitInstaller().has_value());
  // What the index holds at the kill (it went on saving after the wait above).
  const std::vector<IndexedSlice> slices = IndexedSlices();
  indexed = OnDisk(slices);
  ASSERT_LT(indexed, size_);
  EXPECT_EQ(Starts("Setup.exe").size(), 0u);
  // The dead holder's mutexes went with it.
  EXPECT_FALSE(MutexHeld(kSingleInstanceMutex));
  EXPECT_FALSE(MutexHeld(kInstallingMutex));

  // Nor do its other kernel objects (messaging) stand in the way: the next run installs,
  // asking only for what the index lacks.
  const int64_t first_run = peer_->LastSeq();
  peer_->Throttle("archives", 0);
  ASSERT_EQ(Run(exe_), 0) << log_;
  ExpectInstalled();
  const int64_t again = Served(first_run);
  EXPECT_GT(again, 0);
  EXPECT_LE(again, size_ - indexed) << "the second run fetched bytes the index already had";
  // Each request of the second run begins where the index said its slice stood.
  for (const auto& r : peer_->Requests("archives")) {
    if (r["seq"] <= first_run || r["path"] != kStoreArchive || r["method"] != "GET") continue;
    const std::string range = r.value("range", "");
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << r;
    const int64_t start = std::stoll(range.substr(6));
    bool in_a_slice = false;
    for (const auto& s : slices) {
      if (start < s.begin || start > s.end) continue;
      in_a_slice = true;
      EXPECT_GE(start, s.begin + s.capacity) << r;
    }
    EXPECT_TRUE(in_a_slice) << r;
  }
}

TEST_F(InterruptedDownload, PauseFromTheStoreHoldsTheTransferAndResumeCompletesTheInstall) {
  StoreHost store;
  ASSERT_NO_FATAL_FAILURE(StartSlowDownload(store));

  ASSERT_TRUE(store.Control(1));
  ASSERT_TRUE(store.WaitStatus("paused")) << integration::ReadInstallLog();
  EXPECT_TRUE(LogHas("[user-ctrl] pause"));
  // Paused, the installer reads nothing: once the connection's buffers are full the service
  // sends no more, with part of the archive still to come.
  auto held = SettledValue([&] { return Served(); }, 1500ms, 30s);
  ASSERT_TRUE(held.has_value()) << "the transfer went on while paused";
  EXPECT_LT(*held, size_);
  EXPECT_EQ(Starts("Setup.exe").size(), 0u);

  ASSERT_TRUE(store.Control(0));
  ASSERT_TRUE(WaitFor([&] { return LogHas("[user-ctrl] resume"); }));
  peer_->Throttle("archives", 0);
  ASSERT_EQ(WaitInstaller(), 0) << log_;
  ExpectInstalled();
  // One transfer carried the archive: it was held, not restarted.
  EXPECT_EQ(Served(), size_);
  EXPECT_TRUE(store.WaitStatus("Installed"));
  EXPECT_EQ(std::count(store.statuses().begin(), store.statuses().end(), "paused"), 1);
}

TEST_F(InterruptedDownload, StopFromTheStoreCancelsTheDownloadWithCode102AndDropsTheProductKey) {
  StoreHost store;
  ASSERT_NO_FATAL_FAILURE(StartSlowDownload(store));
  ASSERT_TRUE(base::ReadRegQword(kKey, "ChannelId"));

  ASSERT_TRUE(store.Control(2));
  ASSERT_EQ(WaitInstaller(), kCancelled) << log_;
  std::string missing;
  EXPECT_TRUE(InOrder(log_, {"download fail", "NotifyCancel", "install_task exit, success"}, &missing))
      << "missing in order: " << missing << "\n" << log_;
  EXPECT_TRUE(store.WaitStatus("removed"));
  // Nothing was set up; the product key is gone from both hives.
  EXPECT_EQ(Starts("Setup.exe").size(), 0u);
  EXPECT_EQ(Starts("MorvaneStore.exe").size(), 0u);
  EXPECT_FALSE(base::ReadRegQword(kKey, "ChannelId"));
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), "");
  EXPECT_LT(Served(), size_);
}

// What a finished product is made of, value by value (integration::ProductSnapshot), without
// the archives, which are what the service handed out, not the product.
std::map<std::string, std::string> ProductSnapshot(const std::string& machine_host) {
  auto out = integration::ProductSnapshot(machine_host);
  std::erase_if(out, [](const auto& entry) { return entry.second == "archive"; });
  return out;
}

// Each run of the install stage killed at one of its log lines (the n-th time it appears);
// the next run finishes the product and ends with 0, and what it leaves is what an
// uninterrupted install leaves (on a machine of its own, made by the same service).
TEST_F(BackgroundInstall, ARunKilledDuringTheInstallStageIsFinishedByTheNextRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Thirteen whole installs: longer than a test may take under a sanitizer. The installer's
  // install stage runs under the sanitizers in the first-install tests; this one checks
  // what a kill leaves, which the plain build shows.
  GTEST_SKIP() << "whole-install kill matrix: plain build only";
#endif
  StampAndStart();
  ASSERT_EQ(Run(exe_), 0) << log_;
  ExpectInstalled();
  const auto reference = ProductSnapshot(machine_.host());
  ASSERT_FALSE(reference.empty());
  // A kill can land while the report library has its connection open and nothing written.
  uploads_cut_by_kills_ = true;

  struct KillPoint {
    const char* line;
    size_t nth;
  };
  // The store unpacked, set up, done; the engine done; every component done; the main
  // version written.
  const KillPoint points[] = {
      {"extract file success", 1},          {"execute setup success", 1}, {"install success MorvaneStore", 1},
      {"install success MorvaneEngine", 1}, {"install comps success", 1}, {"set post registery success", 1},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(std::string(point.line) + " #" + std::to_string(point.nth));
    testing_support::ScopedMachineRoot machine;
    ASSERT_NO_FATAL_FAILURE(UseMachine(machine));
    exe_ = integration::StampInstaller(integration::kFirstInstallStamp);
    ASSERT_FALSE(exe_.empty());
    ASSERT_GT(StartInstaller(), 0);
    ASSERT_TRUE(WaitFor([&] { return integration::LogLines(integration::ReadInstallLog(), point.line).size() >= point.nth; },
                        60s))
        << integration::ReadInstallLog();
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    EXPECT_FALSE(WaitInstaller().has_value());
    // A setup the killed run started ends by itself.
    ASSERT_TRUE(WaitFor([&] { return !integration::ProgramRunsFrom(machine.host() + "/drives"); }, 60s));

    ASSERT_EQ(Run(exe_), 0) << log_;
    EXPECT_EQ(log_.find("no actual install"), std::string::npos) << log_;
    // Killed once the product was registered (the mark gone: a kill just after the main
    // version may land there), the next run is the repair, which also puts the store's UI
    // library in place; before that, it is a whole install.
    const bool repaired = !integration::LogLines(log_, "need repair ovk").empty();
    if (!repaired) EXPECT_FALSE(integration::LogLines(log_, "install comps success").empty()) << log_;
    const auto finished = ProductSnapshot(machine.host());
    for (const auto& [what, value] : reference) {
      auto it = finished.find(what);
      EXPECT_TRUE(it != finished.end() && it->second == value) << what << " is missing or differs";
    }
    for (const auto& [what, value] : finished) {
      const bool restored_library = repaired && what.size() > 17 && what.substr(what.size() - 17) == "/store_ui_dll.dll";
      EXPECT_TRUE(reference.count(what) || restored_library) << what << " is more";
    }
  }
}

// What a repair makes, beside what ProductSnapshot holds: the .apk association.
std::map<std::string, std::string> RepairSnapshot(const std::string& machine_host) {
  auto out = ProductSnapshot(machine_host);
  const std::function<void(RegHive, const std::string&, const std::string&)> add_key =
      [&](RegHive hive, const std::string& key, const std::string& label) {
        for (const auto& v : platform::RegValues(hive, key))
          out[label + "\\" + key + "\\" + v.name] = platform::RegTypeName(v.type) + " " + v.data;
        for (const auto& sub : platform::RegSubKeys(hive, key)) add_key(hive, key + "\\" + sub, label);
      };
  for (const char* key : {"Software\\Classes\\.apk", "Software\\Classes\\Morvane.apk"}) {
    add_key(RegHive::kLocalMachine, key, "HKLM");
    add_key(RegHive::kCurrentUser, key, "HKCU");
  }
  return out;
}

// Takes away what a repair puts back: the store's UI library (so that the product needs a
// repair), the .apk association, the uninstall entry, the URL class and the shortcuts.
void BreakProduct(const std::string& machine_host) {
  fs::remove(platform::HostPath(std::string("C:\\Program Files\\Veltrix\\Morvane\\Application\\") + kVersion +
                                "\\store_ui_dll.dll"));
  for (auto hive : {RegHive::kLocalMachine, RegHive::kCurrentUser})
    for (const char* key : {"Software\\Classes\\.apk", "Software\\Classes\\Morvane.apk"}) base::DeleteRegKeyTree(hive, key);
  base::DeleteRegKeyTree(RegHive::kLocalMachine, kUninstallKey);
  base::DeleteRegKeyTree(RegHive::kLocalMachine, "SOFTWARE\\Classes\\Morvane");
  const std::string c = machine_host + "/drives/C";
  for (const std::string folder : {"/Users/user/Desktop", "/ProgramData/Microsoft/Windows/Start Menu"}) {
    std::error_code ec;
    std::vector<fs::path> links;
    for (auto it = fs::recursive_directory_iterator(c + folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().extension() == ".lnk") links.push_back(it->path());
    for (const auto& l : links) fs::remove(l);
  }
}

// The text of a log line from its function name on ("[Func]: message"), cut before its first
// digit so that it matches the same line of another run.
std::string StableBody(const std::string& line) {
  size_t at = line.find("][");
  if (at == std::string::npos) return {};
  std::string body = line.substr(at + 1);
  const size_t digit = body.find_first_of("0123456789");
  if (digit != std::string::npos) body.resize(digit);
  return body;
}

// A repair killed at any of its log lines leaves a product that still needs a repair; the
// next run repairs it and leaves what an uninterrupted repair leaves.
TEST_F(BackgroundInstall, ARepairKilledAtAnyOfItsStepsIsRepairedAgainByTheNextRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "repair kill matrix: plain build only";
#endif
  StampAndStart();
  ASSERT_EQ(Run(exe_), 0) << log_;
  const std::string log_path = platform::KnownFolderPath(platform::KnownFolder::kTemp) +
                               "\\Veltrix\\Morvane\\morvane_install.log";
  // The repairing installer asks for both shortcuts.
  exe_ = integration::StampInstaller(
      R"({"app_id":"com.example.game","channel_id":4242,"install_mode":2,"create_desktop_link":1,)"
      R"("create_start_menu_link":1})");
  ASSERT_FALSE(exe_.empty());
  // The store's UI library has its backup, which the repair copies back.
  ASSERT_EQ(platform::WriteFileBytes("C:\\Users\\user\\AppData\\Roaming\\Veltrix\\Morvane\\morvane.bak",
                                     "store ui library"),
            0u);
  BreakProduct(machine_.host());
  platform::DeleteFileAt(log_path);
  ASSERT_EQ(Run(exe_), 0) << log_;
  ASSERT_FALSE(integration::LogLines(log_, "need repair ovk").empty()) << log_;
  const auto reference = RepairSnapshot(machine_.host());
  ASSERT_TRUE(reference.count("HKLM\\" + std::string(kUninstallKey) + "\\DisplayVersion")) << log_;
  ASSERT_EQ(reference.at(std::string("/Program Files/Veltrix/Morvane/Application/") + kVersion + "/store_ui_dll.dll"),
            "16");  // the backup's bytes

  // Every line the repair logged after it was chosen, once each.
  std::vector<std::string> points;
  {
    std::istringstream in(log_);
    std::string line;
    bool repairing = false;
    while (std::getline(in, line)) {
      if (line.find("need repair ovk") != std::string::npos) repairing = true;
      if (!repairing || line.find("log end") != std::string::npos) continue;
      const std::string body = StableBody(line);
      if (body.size() >= 12 && std::find(points.begin(), points.end(), body) == points.end()) points.push_back(body);
    }
  }
  ASSERT_GE(points.size(), 3u) << log_;
  uploads_cut_by_kills_ = true;
  std::string listed;
  for (const auto& p : points) listed += p + " | ";
  RecordProperty("kill_points", listed);
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    BreakProduct(machine_.host());
    platform::DeleteFileAt(log_path);
    ASSERT_GT(StartInstaller(), 0);
    ASSERT_TRUE(WaitFor([&] { return integration::ReadInstallLog().find(point) != std::string::npos; }, 60s))
        << integration::ReadInstallLog();
    ::kill(pid_, SIGKILL);
    WaitInstaller();
    platform::DeleteFileAt(log_path);
    ASSERT_EQ(Run(exe_), 0) << log_;
    const auto finished = RepairSnapshot(machine_.host());
    for (const auto& [what, value] : reference) {
      auto it = finished.find(what);
      EXPECT_TRUE(it != finished.end() && it->second == value) << what << " is missing or differs\n" << log_;
    }
    for (const auto& [what, value] : finished) EXPECT_TRUE(reference.count(what)) << what << " is more";
  }
}

// A run that fails (the component list answers 500) makes no shortcut and sets no mark, so
// nothing brings back the product key its failure took away; the next run, successful,
// leaves what an uninterrupted first install leaves (on a machine of its own, made by the
// same service), links and marks included.
TEST_F(BackgroundInstall, AFailedRunMakesNoShortcutAndTheNextRunMakesThemAsAFirstInstallDoes) {
  StampAndStart();
  ASSERT_EQ(Run(exe_), 0) << log_;
  const auto reference = ProductSnapshot(machine_.host());
  size_t links = 0;
  for (const auto& [what, value] : reference) links += what.size() > 4 && what.substr(what.size() - 4) == ".lnk";
  EXPECT_GE(links, 2u) << "no desktop and Start-menu links in a first install";
  EXPECT_TRUE(reference.count("HKCU\\" + std::string(kKey) + "\\Mark\\zezuv.sdk.desktop_link.mark"));

  testing_support::ScopedMachineRoot machine;
  ASSERT_NO_FATAL_FAILURE(UseMachine(machine));
  exe_ = integration::StampInstaller(integration::kFirstInstallStamp);
  ASSERT_FALSE(exe_.empty());
  peer_->SetFault({{"endpoint", "client_update"}, {"kind", "status"}, {"status", 500}});
  ASSERT_EQ(Run(exe_), 1) << log_;
  EXPECT_FALSE(integration::LogLines(log_, "install not complete, no shortcuts").empty()) << log_;
  // No link, no mark, no product key, no product folder: nothing of the product at all.
  const auto failed = ProductSnapshot(machine.host());
  EXPECT_TRUE(failed.empty()) << testing::PrintToString(failed);
  EXPECT_FALSE(fs::exists(machine.host() + "/drives/C/Program Files/Veltrix/Morvane"));

  peer_->Reset();
  ASSERT_EQ(Run(exe_), 0) << log_;
  const auto finished = ProductSnapshot(machine.host());
  for (const auto& [what, value] : reference) {
    auto it = finished.find(what);
    EXPECT_TRUE(it != finished.end() && it->second == value) << what << " is missing or differs";
  }
  for (const auto& [what, value] : finished) EXPECT_TRUE(reference.count(what)) << what << " is more";
}

// The engine's setup (the last component's) is held until the test lets it go.
class HeldSetup : public BackgroundInstall {
 protected:
  void SetUp() override {
    gate_ = machine_.host() + "/setup-may-end";
    engine_setup_ = {{"wait_file", gate_}};
    StampAndStart();
  }
  void TearDown() override {
    Release();
    BackgroundInstall::TearDown();
    // The held setup ends by itself once released, also when its installer has gone.
    EXPECT_TRUE(WaitFor([&] { return !integration::ProgramRunsFrom(machine_.host()); }, 60s));
  }
  void Release() const { std::ofstream(gate_) << "go\n"; }

  // Starts the installer and waits until the engine's setup runs (the second setup).
  void StartUntilEngineSetup() {
    ASSERT_GT(StartInstaller(), 0);
    ASSERT_TRUE(WaitFor([&] { return Starts("Setup.exe").size() == 2; }, 60s)) << integration::ReadInstallLog();
  }

  std::string gate_;
};

// A second installer of another channel, started while the first installs, is refused (and
// still exits with 0) without having written its own channel or source: the product ends
// with the first's.
TEST_F(HeldSetup, ARefusedInstallerLeavesTheRunningOnesChannelAndSource) {
  ASSERT_NO_FATAL_FAILURE(StartUntilEngineSetup());
  const std::string source = base::ReadRegString(RegHive::kLocalMachine, kKey, "InstallSource");
  ASSERT_NE(source.find("com.example.game"), std::string::npos) << source;
  const std::string second =
      integration::StampInstaller(R"({"app_id":"com.other.game","channel_id":777,"install_mode":2})");
  ASSERT_FALSE(second.empty());
  auto values = [] {
    std::map<std::string, std::string> out;
    for (const auto& v : platform::RegValues(RegHive::kLocalMachine, kKey)) out[v.name] = v.data;
    return out;
  };
  // The first installer's start-up probe writes the virtualization states half a second in;
  // on a loaded machine that can fall after this snapshot, and the second installer's own
  // probe may write the same states before it ends. Both write what the machine says, so
  // the snapshot is taken once they are there.
  ASSERT_TRUE(WaitFor([&] { return values().count("HyperVState") && values().count("VtState"); }, 60s));
  const auto before = values();
  EXPECT_EQ(integration::RunProgram(second, {}), 0);
  EXPECT_EQ(values(), before);
  const std::string second_log = integration::ReadInstallLog();
  EXPECT_NE(second_log.find("\"com.other.game\""), std::string::npos) << second_log;
  EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, kKey, "ChannelId"), 4242u);
  EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, kKey, "InstallSource"), source);
  Release();
  ASSERT_EQ(WaitInstaller(), 0) << log_;
  ExpectInstalled();
  EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, kKey, "ChannelId"), 4242u);
  EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, kKey, "InstallSource"), source);
}

TEST_F(HeldSetup, PauseDuringTheInstallStageLeavesTheJobToComplete) {
  StoreHost store;
  ASSERT_TRUE(store.ready());
  ASSERT_NO_FATAL_FAILURE(StartUntilEngineSetup());
  ASSERT_TRUE(store.Control(1));
  ASSERT_TRUE(WaitFor([&] { return LogHas("[user-ctrl] pause"); }));
  Release();
  ASSERT_EQ(WaitInstaller(), 0) << log_;
  ExpectInstalled();
  EXPECT_TRUE(store.WaitStatus("Installed"));
}

// A stop in the install stage does not interrupt the job; the stop sequence waits 3 s for it,
// then leaves the run with 103 and the setup still running.
TEST_F(HeldSetup, StopDuringTheInstallStageEndsTheRunWith103AfterTheExitWaitWithoutInterruptingTheSetup) {
  StoreHost store;
  ASSERT_TRUE(store.ready());
  ASSERT_NO_FATAL_FAILURE(StartUntilEngineSetup());
  const int setup_pid = Starts("Setup.exe")[1]["pid"];
  ASSERT_TRUE(store.Control(2));
  ASSERT_EQ(WaitInstaller(), kExitTimedOut) << log_;
  EXPECT_NE(log_.find("install_task exit, error_code: 0"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("NotifyCancel"), std::string::npos) << log_;
  // The engine's setup was left alone and is still at work; the job did not fail, so the
  // product key stays.
  EXPECT_EQ(::kill(setup_pid, 0), 0);
  EXPECT_TRUE(base::ReadRegQword(kKey, "ChannelId"));
  EXPECT_TRUE(base::ReadRegString(RegHive::kLocalMachine, kUninstallKey, "UninstallString").empty());
  EXPECT_EQ(Starts("MorvaneStore.exe").size(), 0u);
}

// The back end asks for a newer installer: the product's stand-in, which never takes the
// installation. This run starts it and, its answer being due, waits for it as for one that
// is still starting, up to a start-up bound far longer than the test.
class NewerInstallerStarting : public BackgroundInstall {
 protected:
  void SetUp() override {
    folder_ = StartWithAStartingNewerInstaller();
    ASSERT_FALSE(folder_.empty());
    exe_ = integration::StampInstaller(integration::kFirstInstallStamp);
    ASSERT_FALSE(exe_.empty());
  }
  // The downloaded newer installer (renamed with ".failed" once remembered as failed).
  std::string Newer() const { return folder_ + "/MorvaneInstaller.exe"; }
  std::string folder_;
};

// A stop while the newer installer starts ends the wait at once: the newer installer, which
// has not taken the job, is ended with the run, and the run ends as a stopped one, within the
// exit wait. The stop says nothing against the newer installer: the next run starts it again,
// waits for it up to its start-up bound, and only then takes it for a hung one and installs
// the product itself.
TEST_F(NewerInstallerStarting, AStopFromTheStoreEndsTheNewerInstallerWithTheRunWhichEndsAsCancelled) {
  StoreHost store;
  ASSERT_TRUE(store.ready());
  ASSERT_GT(StartInstaller(), 0);
  ASSERT_TRUE(WaitFor([&] { return LogHas("newer installer still starting. wait up to 30000 ms"); }, 60s))
      << integration::ReadInstallLog();
  ASSERT_EQ(Starts("MorvaneInstaller.exe").size(), 1u);
  ASSERT_TRUE(integration::ProgramRunsFrom(folder_));

  ASSERT_TRUE(store.Control(2));
  EXPECT_EQ(WaitInstaller(), kCancelled) << log_;
  std::string missing;
  EXPECT_TRUE(InOrder(log_, {"newer installer still starting", "NotifyCancel", "install_task exit, success"}, &missing))
      << "missing in order: " << missing << "\n" << log_;
  EXPECT_TRUE(store.WaitStatus("removed"));
  EXPECT_FALSE(integration::ProgramRunsFrom(folder_));
  EXPECT_TRUE(fs::exists(Newer()));
  EXPECT_FALSE(fs::exists(Newer() + ".failed"));
  EXPECT_EQ(Starts("Setup.exe").size(), 0u);
  EXPECT_FALSE(base::ReadRegQword(kKey, "ChannelId"));

  platform::SetSetting("/self_update/child_start_up_bound_ms", 1000);
  ASSERT_EQ(Run(exe_), 0) << log_;
  EXPECT_EQ(Starts("MorvaneInstaller.exe").size(), 2u);
  EXPECT_FALSE(integration::LogLines(log_, "wait for 5s. but not get msg from child. try work").empty()) << log_;
  EXPECT_FALSE(integration::ProgramRunsFrom(folder_));
  EXPECT_TRUE(fs::exists(Newer() + ".failed"));
  ExpectInstalled();
}

}  // namespace
