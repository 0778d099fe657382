/*
 * Sets up a fake machine for first-install integration tests, runs the installer on it and reads
 * back what happened. Start builds the component archives from one stub program, starts a report
 * collector and a backend peer that serves those archives, and must come first because it sets the
 * work paths, collector_ and peer_. Each stub copy appends a JSON line to one shared records file,
 * which Starts and WaitStarts read. Run notes the collector keys already seen, so WaitRunEvents
 * groups only that run's uploads into one event list per process. TearDown kills leftover newer
 * installers and checks the peer's problems and the collector's decoding errors.
 */
#include "tests/integration/first_install_fixture.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/registry/registry.h"
#include "src/base/text/md5.h"
#include "tests/bit7z/archive_maker.h"
#include "tests/integration/installer_run.h"
#include "tests/support/wait.h"

namespace integration {

namespace fs = std::filesystem;

// One JSON object split over two adjacent raw literals, which the compiler joins into one string.
const char* const kFirstInstallStamp =
    R"({"app_id":"com.example.game","app_type":1,"channel_id":4242,"install_mode":2,"build_id":9,)"
    R"("pullup_type":1,"report_info":{"src":"web"},"extra_info":{"campaign":"spring&x=1"},"oem_type":0})";

namespace {

// The processes that run a program below `host_folder`.
std::vector<pid_t> ProgramsFrom(const std::string& host_folder) {
  std::vector<pid_t> out;
  std::error_code ec;
  // Only entries named by digits alone are process folders; on a directory error the loop simply
  // ends.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that exits or whose exe link cannot be read sets ec and is skipped; the match is a
    // plain string prefix test.
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.string().rfind(host_folder, 0) == 0) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

bool ProgramRunsFrom(const std::string& host_folder) { return !ProgramsFrom(host_folder).empty(); }

std::map<std::string, std::string> ProductSnapshot(const std::string& machine_host,
                                                   const std::vector<std::string>& folders) {
  using platform::RegHive;
  // Values whose data differs from run to run, left out so snapshots from two runs compare equal.
  static const std::set<std::string> kPerRun = {"svid", "ipc_send_analysis", "ipc_recv_analysis", "HyperVState",
                                                "VtState", "InstallTime", "ExperimentId"};
  std::map<std::string, std::string> out;
  // A std::function rather than a bare lambda, so the lambda can call itself for subkeys.
  const std::function<void(RegHive, const std::string&, const std::string&)> add_key =
      [&](RegHive hive, const std::string& key, const std::string& label) {
        for (const auto& v : platform::RegValues(hive, key)) {
          if (kPerRun.count(v.name)) continue;
          // A value Version under the product key becomes "HKLM\\<key>\\Version" mapped to its
          // type name, a space and its data.
          out[label + "\\" + key + "\\" + v.name] = platform::RegTypeName(v.type) + " " + v.data;
        }
        for (const auto& sub : platform::RegSubKeys(hive, key)) add_key(hive, key + "\\" + sub, label);
      };
  add_key(RegHive::kLocalMachine, kProductKey, "HKLM");
  add_key(RegHive::kCurrentUser, kProductKey, "HKCU");
  add_key(RegHive::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane", "HKLM");
  add_key(RegHive::kLocalMachine, "SOFTWARE\\Classes\\Morvane", "HKLM");
  const std::string c = machine_host + "/drives/C";
  std::vector<std::string> all = {"/Program Files/Veltrix/Morvane", "/Program Files/Veltrix/MorvaneData/Component",
                                  "/Users/user/Desktop", "/ProgramData/Microsoft/Windows/Start Menu",
                                  "/Users/user/AppData/Roaming/Microsoft/Windows/Start Menu"};
  all.insert(all.end(), folders.begin(), folders.end());
  for (const std::string& folder : all) {
    std::error_code ec;
    // A folder that does not exist sets ec and adds nothing, so absent folders are not an error.
    for (auto it = fs::recursive_directory_iterator(c + folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // An archive made for this machine names its folders: its size is not the product's.
      if (it->is_regular_file())
        out[it->path().string().substr(c.size())] =
            it->path().extension() == ".7z" ? "archive" : std::to_string(it->file_size());
    }
  }
  return out;
}

namespace {
// The one stub binary copied under every program name; each copy's behaviour comes from the
// .peer.json beside it.
std::string StubPath() { return testing_support::BinaryDir() + "/peers/product_stub/product_stub"; }
}  // namespace

// A failed ASSERT returns from this method early, leaving peer_ null, which is why callers check
// peer_ before use.
void FirstInstall::Start(testing_support::BackendPeer::Options options) {
  work_ = machine_.host() + "/work";
  archives_ = work_ + "/archives";
  records_ = work_ + "/starts.jsonl";
  fs::create_directories(archives_);
  collector_ = std::make_unique<report_test::Collector>(work_ + "/collector");
  fs::create_directories(work_ + "/collector");
  ASSERT_TRUE(collector_->MakeKeys());
  ASSERT_TRUE(collector_->Start());
  // Components go into archives_ before the peer is told to serve that folder.
  MakeProductComponents();
  options.archives = archives_;
  peer_ = std::make_unique<testing_support::BackendPeer>(work_ + "/backend", options);
  ASSERT_TRUE(peer_->ok());
  peer_->Configure();
  platform::SetSetting("/install/download_retry_ms", 0);
}

std::string FirstInstall::StartWithAStartingNewerInstaller() {
  const std::string newer = machine_.host() + "/newer/MorvaneInstaller.exe";
  fs::create_directories(fs::path(newer).parent_path());
  fs::copy_file(StubPath(), newer, fs::copy_options::overwrite_existing);
  Start({.installer = newer});
  // Start failed an assertion; an empty folder tells the caller nothing was set up.
  if (!peer_ || !peer_->ok()) return {};
  peer_->SetAnswer("policy", testing_support::NewerInstallerPolicy());
  // The folder is named by the lowercase MD5 of the newer installer's bytes, so it changes
  // whenever the stub binary does.
  const std::string md5 = platform::ToLowerAscii(base::Md5HexOfString(bit7z_test::ReadHostFile(newer)));
  const std::string folder = platform::HostPath(platform::KnownFolderPath(platform::KnownFolder::kTemp) +
                                                "\\Veltrix\\Morvane\\install_update\\" + md5);
  fs::create_directories(folder);
  // Stubs started from that folder get a wait_file path this fixture never creates and the shared
  // records file.
  const nlohmann::json behaviour = {{"wait_file", machine_.host() + "/never"}, {"record", records_}};
  std::ofstream(folder + "/MorvaneInstaller.exe.peer.json") << behaviour.dump();
  platform::SetSetting("/self_update/child_answer_wait_ms", 300);
  platform::SetSetting("/self_update/child_start_up_bound_ms", 30000);
  starting_newer_folder_ = folder;
  return folder;
}

void FirstInstall::MakeProductComponents() {
  // The store's setup puts the store's program into its versioned folder.
  const std::string store_dir = platform::HostPath(install_root_ + "\\Application\\" + kProductVersion);
  const nlohmann::json store_setup = {
      {"place", {{{"from", "MorvaneStore.exe"}, {"to", store_dir}}, {{"from", "Morvane.exe"}, {"to", store_dir}}}},
      {"registry",
       {{{"hive", "HKCU"}, {"key", std::string(kProductKey) + "\\Morvane"}, {"name", "Version"}, {"value", kProductVersion}}}}};
  MakeComponent("MorvaneStore", {"MorvaneLauncher.exe", "Uninstall.exe", "resources/icon/apk.ico"}, store_setup,
                store_payload_bytes_);
  MakeComponent("MorvaneEngine", {"engine.bin"}, engine_setup_);
  WriteComponentList({{{"name", "MorvaneStore"}, {"type", 1}, {"version", kProductVersion}},
                      {{"name", "MorvaneEngine"}, {"type", 2}, {"version", kProductVersion}}});
}

void FirstInstall::UseMachine(testing_support::ScopedMachineRoot& machine) {
  // The same settings (service, collector and its keys, shortened waits); `machine` is
  // current for the process from its construction.
  fs::copy_file(machine_.host() + "/settings.json", machine.host() + "/settings.json",
                fs::copy_options::overwrite_existing);
  collector_->Configure();
  peer_->Configure();
  platform::SetSetting("/install/download_retry_ms", 0);
  MakeProductComponents();
}

void FirstInstall::TearDown() {
  // A newer installer that a failed case left running.
  if (!starting_newer_folder_.empty())
    for (const pid_t pid : ProgramsFrom(starting_newer_folder_)) ::kill(pid, SIGKILL);
  if (peer_ && peer_->ok()) {
    auto problems = peer_->Problems();
    // gtest evaluates the streamed message only on failure, so front() is never called on an empty
    // list.
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  // Every upload the collector received decoded (an installer killed by the test may have
  // left one cut short).
  if (collector_) {
    for (const auto& line : collector_->Lines()) {
      // Cut-short uploads are forgiven only when a case has set uploads_cut_by_kills_.
      if (uploads_cut_by_kills_ && line.value("error", "").rfind("DecodeError", 0) == 0) continue;
      EXPECT_FALSE(line.contains("error")) << line.dump();
    }
  }
}

void FirstInstall::WriteComponentList(const nlohmann::json& components) {
  bit7z_test::WriteHostFile(archives_ + "/components.json",
                            nlohmann::json{{"version", kProductVersion}, {"components", components}}.dump());
}

void FirstInstall::MakeComponent(const std::string& name, const std::vector<std::string>& files, nlohmann::json setup,
                                 size_t payload_bytes) {
  const std::string src = work_ + "/src/" + name;
  // Both the old source and the old archive go, because 7z's "a" would add to an existing archive
  // rather than replace it.
  fs::remove_all(src);
  fs::remove(archives_ + "/" + name + ".7z");
  fs::create_directories(src);
  fs::copy_file(StubPath(), src + "/Setup.exe");
  // Every stub copy in the component writes its starts to the same records file.
  setup["record"] = records_;
  bit7z_test::WriteHostFile(src + "/Setup.exe.peer.json", setup.dump());
  // Each placed program gets its own stub copy whose peer file only names the records file.
  for (const auto& p : setup.value("place", nlohmann::json::array())) {
    const std::string program = p["from"];
    fs::copy_file(StubPath(), src + "/" + program);
    bit7z_test::WriteHostFile(src + "/" + program + ".peer.json", nlohmann::json{{"record", records_}}.dump());
  }
  for (const auto& f : files) {
    fs::create_directories(fs::path(src + "/" + f).parent_path());
    // 50000 'x' bytes then the file's own name, so listed files differ in content.
    bit7z_test::WriteHostFile(src + "/" + f, std::string(50000, 'x') + f);
  }
  if (payload_bytes > 0) {
    std::string payload(payload_bytes, '\0');
    // Seeded with the size, so the same size gives the same bytes on every run.
    std::mt19937_64 random(payload_bytes);
    for (char& byte : payload) byte = static_cast<char>(random());
    bit7z_test::WriteHostFile(src + "/payload.bin", payload);
  }
  // Stored, not compressed: compressing the stand-in's copies for every case cost the suites
  // more processor time than the installs they test.
  ASSERT_EQ(bit7z_test::Run7z({"a", "-bd", "-mx=0", archives_ + "/" + name + ".7z", "."}, src), 0);
}

std::vector<nlohmann::json> FirstInstall::Starts(const std::string& program) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(records_);
  // A line still being written (no end of line yet) is not a record yet.
  for (std::string line; std::getline(in, line) && !in.eof();) {
    auto j = nlohmann::json::parse(line);
    if (j["program"] == program) out.push_back(j);
  }
  return out;
}

std::vector<nlohmann::json> FirstInstall::WaitStarts(const std::string& program, size_t count,
                                                     std::chrono::seconds limit) const {
  std::vector<nlohmann::json> starts;
  // On timeout this returns whatever the last read found, possibly fewer than count.
  testing_support::WaitFor([&] { return (starts = Starts(program)).size() >= count; }, limit);
  return starts;
}

int FirstInstall::Run(const std::string& exe) {
  // Keys seen before this run belong to earlier processes and are ignored by WaitRunEvents.
  keys_before_run_.clear();
  if (collector_)
    for (const auto& line : collector_->Lines())
      if (line.contains("key_text")) keys_before_run_.insert(line["key_text"].get<std::string>());
  auto rc = RunProgram(exe, {"--engine-type", "1"});
  EXPECT_TRUE(rc.has_value()) << "installer did not end";
  log_ = ReadInstallLog();
  // An installer that did not end fails the expectation and is reported as -1.
  return rc.value_or(-1);
}

namespace {

int64_t Number(const nlohmann::json& params, const char* key) {
  const std::string text = params.value(key, "");
  int64_t n = -1;
  // Only plain digits parse: "12" gives 12, while "", "-3" or "1a" give -1.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) n = std::stoll(text);
  return n;
}

bool ClosesTheRun(const nlohmann::json& event) {
  const nlohmann::json& p = event["params"];
  // The state and begin params are compared as strings, so a number 0 would not close a run.
  return event["event_code"] == "installer_stage" && p.value("state", "") == "0" && p.value("begin", "") == "0";
}

}  // namespace

std::vector<std::vector<nlohmann::json>> FirstInstall::WaitRunEvents(size_t processes, std::chrono::seconds limit) {
  std::vector<std::vector<nlohmann::json>> whole;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each process's events by their log id (an upload that is repeated arrives twice).
    std::map<std::string, std::map<std::string, nlohmann::json>> by_process;
    for (auto& line : collector_->Lines()) {
      if (!line.contains("event_code") || !line.contains("key_text")) continue;
      const std::string key = line["key_text"];
      if (keys_before_run_.count(key)) continue;
      // key_text groups events per process; emplace keeps the first copy of a repeated log_id, and
      // an event without log_id is keyed by its whole text.
      by_process[key].emplace(line["params"].value("log_id", line.dump()), std::move(line));
    }
    whole.clear();
    for (auto& [key, events] : by_process) {
      std::vector<nlohmann::json> run;
      for (auto& [id, e] : events) run.push_back(std::move(e));
      std::sort(run.begin(), run.end(),
                [](const auto& a, const auto& b) { return Number(a["params"], "seq") < Number(b["params"], "seq"); });
      // The first closing event after sorting by seq marks the end of that process's run.
      auto last = std::find_if(run.begin(), run.end(), ClosesTheRun);
      if (last == run.end()) continue;
      // Every event reported before the closing one is there: "seq" counts from 0 without gaps.
      bool gapless = true;
      for (size_t i = 0; i <= static_cast<size_t>(last - run.begin()); ++i)
        gapless = gapless && Number(run[i]["params"], "seq") == static_cast<int64_t>(i);
      if (gapless) whole.push_back(std::move(run));
    }
    // Polls every 50 ms and, at the deadline, returns the complete runs found so far.
    if (whole.size() >= processes || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The order the processes began in: the time of each one's first event.
  std::sort(whole.begin(), whole.end(), [](const auto& a, const auto& b) {
    // Each kept run has at least its closing event, so a[0] exists.
    return Number(a[0]["params"], "event_time") < Number(b[0]["params"], "event_time");
  });
  return whole;
}

std::vector<nlohmann::json> FirstInstall::RunEvents() {
  auto runs = WaitRunEvents(1);
  // Exactly one complete process run is expected; the first is returned if there are more.
  EXPECT_EQ(runs.size(), 1u) << "the run's events did not all reach the collector";
  return runs.empty() ? std::vector<nlohmann::json>() : runs[0];
}

}  // namespace integration
