// Whole first installs of the real installer on a fresh simulated machine against the real
// back-end service and the real report collector: a stamped copy run silently asks for the
// update policy and the component list, downloads the archives (made by the 7z program) with
// the segmented downloader, verifies, unpacks and sets them up, registers the product and
// hands over to the store; every event of the road reaches the collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <spawn.h>
#include <signal.h>
#include <map>
#include <fstream>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/registry/registry.h"
#include "platform/shell/firewall.h"
#include "platform/shm/shm.h"
#include "src/base/registry/registry.h"
#include "src/base/text/md5.h"
#include "src/product_env/product_env.h"
#include "src/tool/auto_continue_install/auto_continue_install.h"
#include "tests/bit7z/archive_maker.h"
#include "tests/integration/first_install_fixture.h"
#include "tests/integration/installer_run.h"
#include "tests/support/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using integration::FirstInstall;
using integration::LogLines;
using integration::ProgramRunsFrom;
using platform::RegHive;
using Road = std::vector<std::string>;
constexpr const char* kKey = integration::kProductKey;
constexpr const char* kVersion = integration::kProductVersion;
const char* const kStamp = integration::kFirstInstallStamp;

// The path of a URL ("https://host:port/a/b?q" -> "/a/b").
std::string UrlPath(const std::string& url) {
  const size_t host = url.find("://");
  const size_t path = url.find('/', host == std::string::npos ? 0 : host + 3);
  if (path == std::string::npos) return "";
  return url.substr(path, url.find('?', path) - path);
}

// One event as a line: its name and the values that place it on the road.
std::string Digest(const nlohmann::json& event) {
  const std::string code = event["event_code"];
  const nlohmann::json& p = event["params"];
  auto value = [&](const char* key) { return p.contains(key) ? p[key].get<std::string>() : std::string("(none)"); };
  std::string out = code;
  auto add = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) out += std::string(" ") + k + "=" + value(k);
  };
  if (code == "installer_stage") {
    add({"state", "begin", "type", "error_code"});
  } else if (code == "cgi_monitor") {
    out += " " + value("cgi_request_method") + " " + UrlPath(value("cgi_request_url")) +
           " result=" + value("cgi_request_result");
    if (p.contains("cgi_request_http_code")) out += " http=" + value("cgi_request_http_code");
  } else if (code == "installer_download_complete" || code == "installer_install_complete") {
    add({"error_code", "result"});
  } else if (code == "common_action") {
    add({"state"});
  } else if (code == "engine_install_failed") {
    add({"msg"});
  } else if (code == "installer_launch_store" || code == "installer_update_end") {
    add({"result"});
  } else if (code == "installer_update_exception") {
    add({"type"});
  } else if (code == "dt_error") {
    add({"error_code"});
  }
  return out;
}

const char* const kAppDetailPath = "/pc_ovk_client/zezuv_get_app_detail";

// The road of a run at the collector. The environment status comes from a thread of its own,
// at any point of the road, and is left out. The app-detail request of start-up gives its
// libcurl post 2 s in all; on a busy machine that can run out (before the answer: HTTP status
// 0, or while its body comes: the status it had), and the WinHTTP post that follows answers:
// the road is the same.
Road Digests(const std::vector<nlohmann::json>& events) {
  Road out;
  const std::string timed_out = "cgi_monitor Post " + std::string(kAppDetailPath) + " result=-1 http=";
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]["event_code"] == "env_status") continue;
    const std::string digest = Digest(events[i]);
    const bool retried = i + 1 < events.size() &&
                         UrlPath(events[i + 1]["params"].value("cgi_request_url", "")) == kAppDetailPath;
    if (digest.rfind(timed_out, 0) == 0 && retried) continue;
    out.push_back(digest);
  }
  // The front end reports "common_action" start on its thread and then starts the job, whose
  // thread reports "installer_request_start": the reporter keeps each thread's order, not the
  // order between threads, so with no request between them the two may come either way.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i - 1] == "installer_request_start" && out[i] == "common_action state=start") std::swap(out[i - 1], out[i]);
  return out;
}

Road Join(std::initializer_list<Road> parts) {
  Road out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Stage(int state, int begin, int type, int code = 0) {
  return "installer_stage state=" + std::to_string(state) + " begin=" + std::to_string(begin) +
         " type=" + std::to_string(type) + " error_code=" + std::to_string(code);
}

std::string Post(const std::string& path, int http = 0) {
  return "cgi_monitor Post " + path + (http ? " result=-1 http=" + std::to_string(http) : " result=0");
}

const char* const kPolicyPath = "/pc_ovk/zezuv_get_downloader_policy";
const char* const kListPath = "/v3/zezuv_client_update";

// Start-up (the configuration asks for the app's details before the reporter is set up; the
// SDK keeps that event until it starts), the front end's start and the self-update question;
// then the component list is asked for.
const Road kStarted = {Post(kAppDetailPath), Stage(0, 1, 0), "common_action state=start"};
const Road kStart = Join({kStarted, {Post(kPolicyPath), "installer_request_start"}});
const Road kListed = {Post(kListPath), "installer_download_start"};
// Store (type 1), then engine (type 2).
const Road kDownloads = {Stage(1, 1, 1), Stage(1, 0, 1), Stage(1, 1, 2), Stage(1, 0, 2)};
const Road kDownloaded = {"installer_download_complete error_code=0 result=0", "installer_install_start"};
const Road kStoreInstalled = {Stage(3, 1, 1), Stage(3, 0, 1)};
const Road kEngineInstalled = {Stage(3, 1, 2), "engine_install", "engine_installed", Stage(3, 0, 2)};
const Road kCompleted = {"installer_install_complete error_code=0 result=0", "common_action state=complete",
                         "installer_launch_store result=1", Stage(0, 0, 0)};

// The end of a failed job: its stage's completion event with "result" "-1", the front end's
// error event, the end of the run.
Road Failed(const std::string& stage_event, int code) {
  const std::string c = std::to_string(code);
  return {stage_event + " error_code=" + c + " result=-1", "dt_error error_code=" + c, Stage(0, 0, 0, code)};
}

// Checks what every event of the road carries besides its place: the common parameters on
// the installer's own events (none on the call monitor's and the environment status), and
// whole milliseconds as durations, 0 where a stage begins, none where a stage failed.
void ExpectEventValues(const std::vector<nlohmann::json>& events) {
  for (const auto& e : events) {
    const std::string code = e["event_code"];
    SCOPED_TRACE(code);
    const nlohmann::json& p = e["params"];
    if (code == "cgi_monitor" || code == "env_status") {
      EXPECT_FALSE(p.contains("appid")) << p.dump();
    } else {
      EXPECT_EQ(p.value("appid", ""), "com.example.game") << p.dump();
      EXPECT_EQ(p.value("channel_id", ""), "4242") << p.dump();
    }
    // A stage always has its duration; a stage's completion only when it succeeded.
    if (code == "installer_stage") {
      EXPECT_TRUE(p.contains("duration")) << p.dump();
    }
    if (code == "installer_download_complete" || code == "installer_install_complete") {
      EXPECT_EQ(p.contains("duration"), p.value("result", "") == "0") << p.dump();
    }
    if (p.contains("duration")) {
      const std::string d = p["duration"];
      EXPECT_TRUE(!d.empty() && d.find_first_not_of("0123456789") == std::string::npos) << p.dump();
      if (code == "installer_stage" && p.value("begin", "") == "1") {
        EXPECT_EQ(d, "0");
      }
    }
    EXPECT_EQ(p.value("A67", ""), "MorvaneInstaller.exe");
  }
}

const nlohmann::json* Find(const std::vector<nlohmann::json>& events, const std::string& code) {
  for (const auto& e : events)
    if (e["event_code"] == code) return &e;
  return nullptr;
}

// Names "sub\key\value" of everything under `key`.
void ListKey(RegHive hive, const std::string& key, const std::string& prefix, std::vector<std::string>& out) {
  std::string name;
  for (uint32_t i = 0; platform::RegEnumValue(hive, key, i, &name) == 0; ++i) out.push_back(prefix + name);
  std::vector<std::string> subkeys;
  for (uint32_t i = 0; platform::RegEnumKey(hive, key, i, &name) == 0; ++i) subkeys.push_back(name);
  for (const auto& sub : subkeys) ListKey(hive, key + "\\" + sub, prefix + sub + "\\", out);
}

std::vector<std::string> KeyContents(RegHive hive, const std::string& key) {
  std::vector<std::string> out;
  ListKey(hive, key, "", out);
  return out;
}

TEST_F(FirstInstall, SilentRunInstallsTheProductAndHandsOverToTheStore) {
  const std::string exe = integration::StampInstaller(kStamp);
  ASSERT_EQ(Run(exe), 0) << log_;
  // Both archives came from the service, through the downloader.
  EXPECT_EQ(peer_->Requests("policy").size(), 1u);
  EXPECT_FALSE(peer_->Requests("client_update").empty());
  size_t store = 0, engine = 0;
  for (const auto& r : peer_->Requests("archives")) {
    store += r["path"] == "/archives/MorvaneStore.7z";
    engine += r["path"] == "/archives/MorvaneEngine.7z";
  }
  EXPECT_GT(store, 0u);
  EXPECT_GT(engine, 0u);
  // Set up and registered.
  EXPECT_EQ(Starts("Setup.exe").size(), 2u);
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), kVersion);
  EXPECT_FALSE(base::ReadRegString(RegHive::kLocalMachine,
                                   "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane",
                                   "UninstallString")
                   .empty());
  // The store was started with the app's URL, its values percent-encoded. It runs on its own:
  // its record may come after the installer's exit.
  const auto stores = WaitStarts("MorvaneStore.exe", 1);
  ASSERT_EQ(stores.size(), 1u) << log_;
  const nlohmann::json argv = stores[0]["argv"];
  ASSERT_EQ(argv.size(), 4u) << argv;
  EXPECT_EQ(argv[0], "--from");
  EXPECT_EQ(argv[1], "1002");
  EXPECT_EQ(argv[2], "--pseudo-protocol");
  const std::string url = argv[3];
  EXPECT_EQ(url.rfind("morvane://app/callAppAutoAdaptiveEnv?ovk_downloader_channel_id=4242&pkgname=com.example.game&", 0),
            0u)
      << url;
  EXPECT_NE(url.find("spring%26x%3D1"), std::string::npos) << url;
  EXPECT_EQ(url.find("&x=1"), std::string::npos) << url;

  // Every event of the road, in the order it was reported.
  const auto events = RunEvents();
  EXPECT_EQ(Digests(events), Join({kStart, kListed, kDownloads, kDownloaded, kStoreInstalled, kEngineInstalled,
                                   kCompleted}));
  ExpectEventValues(events);
  const nlohmann::json* launch = Find(events, "installer_launch_store");
  ASSERT_TRUE(launch);
  EXPECT_EQ((*launch)["params"].value("protocol", ""), report_test::WireEscaped(url));

  // The run's kernel objects went with their last holder.
  std::vector<std::string> left;
  EXPECT_TRUE(testing_support::WaitFor([&] { return (left = platform::ListObjectFiles()).empty(); },
                                       std::chrono::seconds(10)))
      << testing::PrintToString(left);
}

// A first install is attributed to its own stamp from start-up's first event on: every event
// at the collector (the opening stage, the call monitors', the environment status) carries the
// install source and channel that the run records as the product's, also those reported before
// the single-instance check lets it record them. Values that an earlier, unfinished install
// left under the product key are not this run's. Only the app-detail call of the
// configuration, reported before the report set-up, carries no common parameters at all.
TEST_F(FirstInstall, EveryEventOfAFirstInstallCarriesItsOwnInstallSourceAndChannel) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "values of an earlier, unfinished install under the product key" : "a new machine");
    testing_support::ScopedMachineRoot machine;
    ASSERT_NO_FATAL_FAILURE(UseMachine(machine));
    if (earlier) {
      ASSERT_TRUE(base::WriteRegDword(RegHive::kLocalMachine, kKey, "ChannelId", 31));
      ASSERT_TRUE(base::WriteRegString(RegHive::kLocalMachine, kKey, "InstallSource", R"({"app_id":"com.earlier"})"));
    }
    ASSERT_EQ(Run(integration::StampInstaller(kStamp)), 0) << log_;
    const std::string source = base::ReadRegString(RegHive::kLocalMachine, kKey, "InstallSource");
    EXPECT_NE(source.find(R"("app_id":"com.example.game")"), std::string::npos) << source;
    EXPECT_NE(source.find(R"("channel_id":4242)"), std::string::npos) << source;
    EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, kKey, "ChannelId"), 4242u);

    const auto events = RunEvents();
    ASSERT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const nlohmann::json& e) { return Digest(e) == Stage(0, 1, 0); }));
    for (const auto& e : events) {
      const nlohmann::json& p = e["params"];
      SCOPED_TRACE(Digest(e));
      if (!p.contains("session_id")) {
        EXPECT_EQ(UrlPath(p.value("cgi_request_url", "")), kAppDetailPath);
        continue;
      }
      EXPECT_EQ(p.value("install_source", "(none)"), report_test::WireEscaped(source));
      EXPECT_EQ(p.value("media_channel", "(none)"), "4242");
    }
  }
}

// Without an answer to the policy request the installer does the install itself.
TEST_F(FirstInstall, AFailedPolicyRequestLeavesTheInstallToThisInstaller) {
  peer_->SetFault({{"endpoint", "policy"}, {"kind", "status"}, {"status", 500}});
  const std::string exe = integration::StampInstaller(kStamp);
  ASSERT_EQ(Run(exe), 0) << log_;
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), kVersion);
  EXPECT_EQ(WaitStarts("MorvaneStore.exe", 1).size(), 1u);
  // libcurl, then WinHTTP once.
  const auto events = RunEvents();
  EXPECT_EQ(Digests(events),
            Join({kStarted, {Post(kPolicyPath, 500), Post(kPolicyPath, 500), "installer_request_start"},
                  kListed, kDownloads, kDownloaded, kStoreInstalled, kEngineInstalled, kCompleted}));
  ExpectEventValues(events);
}

// Answers of the back end that are huge and carry lines of their own: the policy answers
// 4 MiB of text that is not JSON, the component list the same text with status 500, each
// with line breaks, a carriage return and an escape character ahead of lines made to look
// like the installer's. The run ends with the list's code 1; each answer reaches the log cut
// to 4,096 bytes on one line, its breaks escaped, and no forged line stands in the log.
TEST_F(FirstInstall, HugeAndLineForgingAnswersStayOnOneShortLineOfTheLog) {
  std::string hostile = "\n[forged] install success MorvaneStore\r\n[forged] execute setup success\x1b[2K";
  while (hostile.size() < 4 * 1024 * 1024) hostile += "\xE6\xB8\xB8 \n[forged] extract file success\n";
  peer_->SetRawAnswer("policy", hostile);
  peer_->SetRawAnswer("client_update", hostile, 500);
  const std::string exe = integration::StampInstaller(kStamp);
  EXPECT_EQ(Run(exe), 1) << log_.substr(0, 20000);

  EXPECT_LT(log_.size(), 256u * 1024u) << "the answers were logged whole";
  std::istringstream lines(log_);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("[forged]", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line.substr(0, 200);
  }
  // The policy's body once; the list's body after each failed post.
  for (const char* needle : {"self update body: ", "response check fail, http response:"}) {
    SCOPED_TRACE(needle);
    const auto found = LogLines(log_, needle);
    ASSERT_FALSE(found.empty());
    if (std::string(needle) == "self update body: ") EXPECT_EQ(found.size(), 1u);
    for (const auto& line : found) {
      EXPECT_LT(line.size(), 4096u * 4u + 200u);
      EXPECT_NE(line.find("\\n[forged] install success MorvaneStore\\r\\n[forged] execute setup success\\x1b[2K"),
                std::string::npos)
          << line.substr(0, 300);
    }
  }
}

TEST_F(FirstInstall, ASecondRunOnTheInstalledProductFindsNothingToDo) {
  const std::string exe = integration::StampInstaller(kStamp);
  ASSERT_EQ(Run(exe), 0) << log_;
  const size_t downloads = peer_->Requests("archives").size();
  ASSERT_EQ(Run(exe), 0) << log_;
  EXPECT_EQ(peer_->Requests("archives").size(), downloads);
  EXPECT_EQ(Starts("Setup.exe").size(), 2u);
}

// An install-only run (install action 2) without a list left by a downloader run has
// nothing to install: it fails with the component-list code, never with 0.
TEST_F(FirstInstall, AnInstallOnlyRunWithoutAComponentListEndsWithCode1) {
  const std::string exe = integration::StampInstaller(kStamp);
  auto rc = integration::RunProgram(exe, {"--engine-type", "1", "--install-action", "2"});
  log_ = integration::ReadInstallLog();
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 1) << log_;
  EXPECT_FALSE(LogLines(log_, "request compinfo fail").empty()) << log_;
  EXPECT_TRUE(peer_->Requests("archives").empty());
  EXPECT_TRUE(Starts("Setup.exe").empty());
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), "");
}

// A step that fails, caused from outside the installer.
struct FailingCase {
  const char* name;
  enum Cause { kFault, kWrongListMd5, kNotAnArchive, kSetupFails, kNotElevated } cause;
  nlohmann::json fault;  // kFault: the service's fault
  int code;              // the exit code and every later event's "error_code"
  Road road;             // the whole road at the collector
  nlohmann::json error;  // values of "dt_error"
};

void PrintTo(const FailingCase& c, std::ostream* os) { *os << c.name; }

const std::string kStoreUrlEnd = "/archives/MorvaneStore.7z";
const std::string kEngineUrlEnd = "/archives/MorvaneEngine.7z";

// The component-list request: 15 libcurl posts, then WinHTTP once.
Road ListFailing(int http) { return Road(16, Post(kListPath, http)); }

const std::vector<FailingCase> kFailingCases = {
    {"ComponentListAnswersAnError",
     FailingCase::kFault,
     {{"endpoint", "client_update"}, {"kind", "status"}, {"status", 500}},
     1,
     Join({kStart, ListFailing(500), Failed("installer_download_complete", 1)}),
     {{"detail_code_0", "500"}, {"detail_code_1", "0"}, {"detail_code_2", "500"}, {"detail_code_3", "0"}}},
    {"ComponentListIsNotJson",
     FailingCase::kFault,
     {{"endpoint", "client_update"}, {"kind", "not_json"}},
     6,
     Join({kStart, {Post(kListPath)}, Failed("installer_download_complete", 6)}),
     nlohmann::json::object()},
    {"ArchivesAreMissing",
     FailingCase::kFault,
     {{"endpoint", "archives"}, {"kind", "status"}, {"status", 404}},
     2,
     Join({kStart, kListed, {Stage(1, 1, 1), "cgi_monitor Download " + kStoreUrlEnd + " result=-1 http=404"},
           Failed("installer_download_complete", 2)}),
     {{"current_component", "MorvaneStore"},
      {"detail_code_0", "31"},
      {"detail_code_2", "404"},
      {"error_message_2", "404"}}},
    {"AnArchiveDoesNotMatchTheListsMd5",
     FailingCase::kWrongListMd5,
     nullptr,
     7,
     Join({kStart, kListed, {Stage(1, 1, 1), Stage(1, 0, 1), Stage(1, 1, 2)},
           Failed("installer_download_complete", 7)}),
     {{"current_component", "MorvaneEngine"}, {"detail_code_0", "1"}}},
    {"AnArchiveIsNot7z",
     FailingCase::kNotAnArchive,
     nullptr,
     5,
     Join({kStart, kListed, kDownloads, kDownloaded, kStoreInstalled,
           {Stage(3, 1, 2), "engine_install", "engine_install_failed msg=extract error"},
           Failed("installer_install_complete", 5)}),
     {{"current_component", "MorvaneEngine"}}},
    {"ASetupProgramFails",
     FailingCase::kSetupFails,
     nullptr,
     3,
     Join({kStart, kListed, kDownloads, kDownloaded, kStoreInstalled,
           {Stage(3, 1, 2), "engine_install", "engine_install_failed msg=execute setup error"},
           Failed("installer_install_complete", 3)}),
     {{"current_component", "MorvaneEngine"}, {"detail_code_0", "7"}}},
    {"TheRegistryRefusesTheProductsValues",
     FailingCase::kNotElevated,
     nullptr,
     4,
     Join({kStart, kListed, kDownloads, kDownloaded, Failed("installer_install_complete", 4)}),
     nlohmann::json::object()},
};

class FailingStep : public FirstInstall, public testing::WithParamInterface<FailingCase> {};

// Each failing step ends the run with its code as the exit code; its events reach the
// collector; the values the install wrote under the product key are gone from both hives.
TEST_P(FailingStep, EndsWithItsCodeAndItsEventsAndDropsTheProductKey) {
  const FailingCase& c = GetParam();
  const std::string engine_archive = archives_ + "/MorvaneEngine.7z";
  switch (c.cause) {
    case FailingCase::kFault:
      peer_->SetFault(c.fault);
      break;
    case FailingCase::kWrongListMd5:
      WriteComponentList({{{"name", "MorvaneStore"}, {"type", 1}, {"version", kVersion}},
                          {{"name", "MorvaneEngine"}, {"type", 2}, {"version", kVersion},
                           {"md5", "0123456789abcdef0123456789abcdef"}}});
      break;
    case FailingCase::kNotAnArchive:
      // The list's MD5 is the file's: only the unpacking can find the fault.
      bit7z_test::WriteHostFile(engine_archive, std::string(4096, 'z'));
      break;
    case FailingCase::kSetupFails:
      MakeComponent("MorvaneEngine", {"engine.bin"}, {{"exit_code", 7}});
      break;
    case FailingCase::kNotElevated:
      // Writes to HKLM fail with "access denied".
      platform::SetFact("/elevated", false);
      break;
  }
  std::string windows_archive = "Z:" + engine_archive;
  std::replace(windows_archive.begin(), windows_archive.end(), '/', '\\');
  const std::string engine_md5 = base::Md5HexOfFile(windows_archive);
  const std::string exe = integration::StampInstaller(kStamp);
  EXPECT_EQ(Run(exe), c.code) << log_;

  const auto events = RunEvents();
  EXPECT_EQ(Digests(events), c.road);
  ExpectEventValues(events);
  const nlohmann::json* error = Find(events, "dt_error");
  ASSERT_TRUE(error);
  const nlohmann::json& p = (*error)["params"];
  EXPECT_EQ(p.value("page_id", ""), "popup_install");
  EXPECT_EQ(p.value("card_id", ""), "installing_card");
  for (const auto& [key, value] : c.error.items()) EXPECT_EQ(p.value(key, "(none)"), value) << key << " in " << p.dump();
  if (c.cause == FailingCase::kFault && c.code == 2) {
    // The URL and what a probe of it found.
    EXPECT_EQ(UrlPath(p.value("error_message", "")), kStoreUrlEnd) << p.dump();
    EXPECT_EQ(p.value("error_message_1", ""), "0") << p.dump();
  } else if (c.cause == FailingCase::kWrongListMd5) {
    // The archive's URL, its size and the MD5 found.
    EXPECT_EQ(UrlPath(p.value("error_message", "")), kEngineUrlEnd) << p.dump();
    EXPECT_EQ(p.value("detail_code_1", ""), std::to_string(fs::file_size(engine_archive))) << p.dump();
    EXPECT_TRUE(platform::EqualsNoCase(p.value("error_message_1", ""), engine_md5)) << p.dump();
  } else if (c.cause == FailingCase::kNotAnArchive) {
    EXPECT_NE(p.value("detail_code_0", "0"), "0") << p.dump();
    EXPECT_FALSE(p.value("error_message", "").empty()) << p.dump();
  }

  // The job's failure took the product key away in both hives: nothing the run wrote before
  // it is left (the channel id and device id of start-up, the install's values, the store
  // setup's version). Only what comes after the job writes there again: the messaging
  // statistics of shut-down and the start-up probe's states. A failed run makes no shortcut,
  // so no link's name, no desktop link's mark and no version come back with one.
  const std::set<std::string> written_after_the_job = {"ipc_send_analysis", "ipc_recv_analysis", "HyperVState",
                                                       "VtState"};
  for (RegHive hive : {RegHive::kLocalMachine, RegHive::kCurrentUser}) {
    SCOPED_TRACE(hive == RegHive::kLocalMachine ? "HKLM" : "HKCU");
    for (const auto& value : KeyContents(hive, kKey)) EXPECT_TRUE(written_after_the_job.count(value)) << value;
    EXPECT_NE(base::ReadRegString(hive, std::string(kKey) + "\\Morvane", "Version"), kVersion);
  }
}

INSTANTIATE_TEST_SUITE_P(FirstInstall, FailingStep, testing::ValuesIn(kFailingCases),
                         [](const testing::TestParamInfo<FailingCase>& info) { return std::string(info.param.name); });

// Component lists that name paths instead of components, or that are not lists: each run
// ends with code 6 at the list, before anything is made from a name. Victims lie where the
// old road led them: in the simulated machine (climbing out of the download folder, a drive,
// the long-path prefix) and on the host itself ("Z:"); each is a ".7z" file whose MD5 is not
// the list's (the cache check deleted such files) and a folder of the same name (the unpack
// removes its folder first).
TEST_F(FirstInstall, AComponentListWithANameThatIsNotAPlainFileNameEndsWithCode6AndTouchesNothing) {
  const std::string c_drive = machine_.host() + "/drives/C";
  const std::string host_victim = work_ + "/host_victim";
  std::string host_victim_windows = "Z:" + host_victim;
  std::replace(host_victim_windows.begin(), host_victim_windows.end(), '/', '\\');
  const std::vector<std::string> victims = {c_drive + "/Users/user/Documents/victim", c_drive + "/Windows/evil",
                                            c_drive + "/Users/user/victim", host_victim};
  for (const auto& v : victims) {
    fs::create_directories(v);
    bit7z_test::WriteHostFile(v + "/kept.txt", "mine");
    bit7z_test::WriteHostFile(v + ".7z", "not the list's archive");
  }
  const std::string store_md5 = base::Md5HexOfFile(platform::WindowsPath(archives_ + "/MorvaneStore.7z"));
  struct Case {
    const char* label;
    nlohmann::json components;
  };
  const auto with = [&](const std::string& name) {
    return nlohmann::json{{{"name", "MorvaneStore"}, {"type", 1}, {"version", kVersion}},
                          {{"name", name}, {"type", 2}, {"version", kVersion}, {"size", 22},
                           {"md5", store_md5}, {"url", peer_->files_base() + "/archives/MorvaneEngine.7z"}}};
  };
  const std::vector<Case> cases = {
      {"climbing out of the download folder", with("..\\..\\..\\..\\Users\\user\\Documents\\victim")},
      {"a drive", with("C:\\Windows\\evil")},
      {"the long-path prefix", with("\\\\?\\C:\\Users\\user\\victim")},
      {"a path of the host", with(host_victim_windows)},
      {"a slash", with("../../../../Users/user/Documents/victim")},
      {"an object instead of a list",
       {{"MorvaneStore", {{"name", "MorvaneStore"}, {"type", 1}, {"version", kVersion}, {"size", 22},
                          {"md5", store_md5}, {"url", peer_->files_base() + "/archives/MorvaneStore.7z"}}}}},
  };
  const std::string exe = integration::StampInstaller(kStamp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.components.is_array()) {
      WriteComponentList(c.components);
    } else {
      peer_->SetAnswer("client_update",
                       {{"code", 0}, {"data", {{"version", kVersion}, {"components", c.components}}}});
    }
    const size_t archive_requests = peer_->Requests("archives").size();
    EXPECT_EQ(Run(exe), 6) << log_;
    EXPECT_EQ(Digests(RunEvents()), Join({kStart, {Post(kListPath)}, Failed("installer_download_complete", 6)}));
    EXPECT_FALSE(LogLines(log_, "json parse fail").empty()) << log_;
    EXPECT_EQ(peer_->Requests("archives").size(), archive_requests);
    for (const auto& v : victims) {
      EXPECT_EQ(bit7z_test::ReadHostFile(v + ".7z"), "not the list's archive") << v;
      EXPECT_EQ(bit7z_test::ReadHostFile(v + "/kept.txt"), "mine") << v;
    }
    EXPECT_TRUE(Starts("Setup.exe").empty());
    EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), "");
  }
}

// A component list whose sizes are no byte counts a download can have ends at the list with
// code 6, as a bad name does: nothing is downloaded or started. -1 would wrap to 2^64 - 1, a
// size past 2^63 - 1 (the most bytes of a file) has no exact count in the progress, and sizes
// past it together wrap the download's total (two of 2^62 make 2^63, one past it).
TEST_F(FirstInstall, AComponentListWithSizesNoDownloadCanHaveEndsWithCode6AndDownloadsNothing) {
  struct Case {
    const char* label;
    nlohmann::json store_size;  // null: the archive's own
    nlohmann::json engine_size;
    const char* refusal;  // the reason the log gives
  };
  const Case cases[] = {
      {"a negative size", nullptr, -1, "number out of range: -1"},
      {"a size of 2^64 - 1", nullptr, 18446744073709551615ull, "size no file can have: 18446744073709551615"},
      {"sizes of 2^63 together", 4611686018427387904ull, 4611686018427387904ull, "sizes no files can have together"},
  };
  const std::string exe = integration::StampInstaller(kStamp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    nlohmann::json store = {{"name", "MorvaneStore"}, {"type", 1}, {"version", kVersion}};
    if (!c.store_size.is_null()) store["size"] = c.store_size;
    WriteComponentList({store, {{"name", "MorvaneEngine"}, {"type", 2}, {"version", kVersion}, {"size", c.engine_size}}});
    const size_t archive_requests = peer_->Requests("archives").size();
    const size_t refusals = LogLines(integration::ReadInstallLog(), "json parse fail").size();
    EXPECT_EQ(Run(exe), 6) << log_;
    EXPECT_EQ(Digests(RunEvents()), Join({kStart, {Post(kListPath)}, Failed("installer_download_complete", 6)}));
    const std::vector<std::string> refused = LogLines(log_, "json parse fail");
    ASSERT_EQ(refused.size(), refusals + 1) << log_;
    EXPECT_NE(refused.back().find(c.refusal), std::string::npos) << refused.back();
    EXPECT_EQ(peer_->Requests("archives").size(), archive_requests);
    EXPECT_TRUE(Starts("Setup.exe").empty());
    EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), "");
  }
}

// A list whose sizes and types are written as floats without a fraction (as many JSON writers
// write every number) is the same list: the run installs the product as from integers.
TEST_F(FirstInstall, AComponentListWithSizesAndTypesWrittenAsFloatsInstallsTheProduct) {
  const auto size = [&](const char* name) {
    return static_cast<double>(fs::file_size(archives_ + "/" + name + ".7z"));
  };
  WriteComponentList({{{"name", "MorvaneStore"}, {"type", 1.0}, {"version", kVersion}, {"size", size("MorvaneStore")}},
                      {{"name", "MorvaneEngine"}, {"type", 2.0}, {"version", kVersion}, {"size", size("MorvaneEngine")}}});
  const std::string listed = bit7z_test::ReadHostFile(archives_ + "/components.json");
  ASSERT_NE(listed.find(R"("type":1.0)"), std::string::npos) << listed;
  ASSERT_NE(listed.find(".0,"), std::string::npos) << listed;
  ASSERT_EQ(Run(integration::StampInstaller(kStamp)), 0) << log_;
  EXPECT_EQ(Starts("Setup.exe").size(), 2u);
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), kVersion);
  EXPECT_EQ(Digests(RunEvents()), Join({kStart, kListed, kDownloads, kDownloaded, kStoreInstalled, kEngineInstalled,
                                        kCompleted}));
}

// The newer installer is the built one, served by the service; the policy names it.
class SelfUpdate : public FirstInstall {
 protected:
  void SetUp() override {
    newer_ = machine_.host() + "/newer/MorvaneInstaller.exe";
    fs::create_directories(fs::path(newer_).parent_path());
    fs::copy_file(integration::BuiltInstaller(), newer_);
    Start({.installer = newer_});
  }
  void Policy(const std::string& md5) {
    peer_->SetAnswer("policy", testing_support::NewerInstallerPolicy(md5));
  }
  // The served installer's MD5 as the policy gives it, and where this machine keeps it.
  std::string NewerMd5() const { return platform::ToLowerAscii(base::Md5HexOfString(bit7z_test::ReadHostFile(newer_))); }
  std::string NewerInstallerPath() const {
    return platform::KnownFolderPath(platform::KnownFolder::kTemp) + "\\Veltrix\\Morvane\\install_update\\" +
           NewerMd5() + "\\MorvaneInstaller.exe";
  }
  // Waits until the newer installer has installed the product, started the store once, and
  // ended by itself.
  void AwaitTheNewerInstallersInstall(std::chrono::seconds bound = std::chrono::seconds(60)) {
    ASSERT_TRUE(testing_support::WaitFor(
        [&] { return base::ReadRegString(RegHive::kCurrentUser, kKey, "Version") == kVersion && Starts("MorvaneStore.exe").size() == 1; },
        bound))
        << integration::ReadInstallLog();
    EXPECT_TRUE(testing_support::WaitFor([&] { return !ProgramRunsFrom(machine_.host()); }, std::chrono::seconds(60)));
  }
  std::string newer_;
};

TEST_F(SelfUpdate, ANewerInstallerTakesOverAndThisRunEndsWith105) {
  Policy("{installer_md5}");
  // The engine's setup is held: the newer installer is known to run while this one has gone.
  const std::string gate = work_ + "/engine-may-end";
  MakeComponent("MorvaneEngine", {"engine.bin"}, {{"wait_file", gate}});
  const std::string exe = integration::StampInstaller(kStamp);
  ASSERT_EQ(Run(exe), 105) << log_;
  EXPECT_FALSE(LogLines(log_, "need self update").empty()) << log_;
  // The job ended as handed over: the front end's exit did not wait for it.
  EXPECT_FALSE(LogLines(log_, "install_task exit, success").empty()) << log_;
  EXPECT_TRUE(LogLines(log_, "install_task exit, error_code").empty()) << log_;
  // The newer installer runs (it was given the engine type: the engine's setup is its
  // second); the firewall rule that it pointed at itself outlived this installer's shut-down.
  ASSERT_EQ(WaitStarts("Setup.exe", 2).size(), 2u);
  platform::FirewallRule rule;
  ASSERT_EQ(platform::FindFirewallRule("Morvane Installer", &rule), 0u);
  EXPECT_TRUE(platform::PathEquals(rule.application_name, NewerInstallerPath())) << rule.application_name;
  std::ofstream(gate) << "go\n";
  // The newer installer does the install without asking for another hand-over.
  ASSERT_NO_FATAL_FAILURE(AwaitTheNewerInstallersInstall());
  EXPECT_EQ(peer_->Requests("policy").size(), 1u);
  // It ends by itself before the machine goes, and takes its rule with it.
  EXPECT_TRUE(platform::ListFirewallRules().empty());
  // This run's road ends at the hand-over; the newer installer's is the whole install.
  const auto runs = WaitRunEvents(2);
  ASSERT_EQ(runs.size(), 2u) << "the runs' events did not all reach the collector";
  EXPECT_EQ(Digests(runs[0]), Join({kStarted,
                                    {Post(kPolicyPath), "installer_update_begin",
                                     "cgi_monitor Download /installer/MorvaneInstaller.exe result=0",
                                     "installer_update_end result=0", Stage(0, 0, 0, 105)}}));
  EXPECT_EQ(Digests(runs[1]), Join({kStarted, {"installer_request_start"}, kListed, kDownloads, kDownloaded,
                                    kStoreInstalled, kEngineInstalled, kCompleted}));
  ExpectEventValues(runs[0]);
  ExpectEventValues(runs[1]);
}

// A run meant for the window finds no display and goes on as a silent one, silent
// everywhere: its self-update hands over at once, without waiting for a window message, and
// gives the newer installer the silent mode. Its app id, the bytes FF FE that are not UTF-8,
// goes into the newer installer's parameters with the bytes replaced; both runs end.
TEST_F(SelfUpdate, WithoutADisplayTheHandOverIsSilentAndCarriesAnAppIdThatIsNotUtf8) {
  Policy("{installer_md5}");
  std::map<std::string, std::string> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = ::getenv(name)) saved[name] = value;
    ::unsetenv(name);
  }
  nlohmann::json stamp = nlohmann::json::parse(kStamp);
  stamp["install_mode"] = 0;
  const std::string exe = integration::StampInstaller(stamp.dump());
  const auto rc = integration::RunProgram(exe, {"--engine-type", "1", "--app-id", "\xFF\xFE"});
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  log_ = integration::ReadInstallLog();
  ASSERT_EQ(rc, std::optional<int>(105)) << log_;
  EXPECT_FALSE(LogLines(log_, "no display: the installation runs without its window").empty()) << log_;
  EXPECT_TRUE(LogLines(log_, "wait for 5s").empty()) << log_;
  // The newer installer does the install, silently.
  ASSERT_NO_FATAL_FAILURE(AwaitTheNewerInstallersInstall());
  log_ = integration::ReadInstallLog();
  EXPECT_EQ(LogLines(log_, "[InstallMode]: 0").size(), 1u) << log_;
  EXPECT_EQ(LogLines(log_, "[InstallMode]: 2").size(), 1u) << log_;
  // The newer installer, the last to ask for the app's details, asked with the replaced id.
  const auto details = peer_->Requests("app_detail");
  ASSERT_GE(details.size(), 2u);
  EXPECT_EQ(details.back()["body"].value("pkg_name", ""), "\uFFFD\uFFFD");
}

TEST_F(SelfUpdate, AFileThatDoesNotMatchThePolicysMd5IsNeverStarted) {
  Policy("0123456789abcdef0123456789abcdef");
  const std::string exe = integration::StampInstaller(kStamp);
  ASSERT_EQ(Run(exe), 0) << log_;
  EXPECT_FALSE(LogLines(log_, "need self update but download installer failed. continue myself").empty()) << log_;
  EXPECT_TRUE(LogLines(log_, "disable self update.").empty());
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), kVersion);
  // The update ends as a failed download; this installer does the whole install.
  const auto events = RunEvents();
  EXPECT_EQ(Digests(events), Join({kStarted,
                                   {Post(kPolicyPath), "installer_update_begin",
                                    "cgi_monitor Download /installer/MorvaneInstaller.exe result=0",
                                    "installer_update_end result=1", "installer_request_start"},
                                   kListed, kDownloads, kDownloaded, kStoreInstalled, kEngineInstalled, kCompleted}));
  ExpectEventValues(events);
}

// A program running beside the test until the test ends: started with its argv, killed and
// reaped with the object.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Someone renames another program over the newer installer the moment the check opens it,
// for a fresh download and for one found from an earlier run. The program started is always
// the one checked: the swap is found and the run ends as with a wrong MD5 (this installer
// does the install), and the swapped-in program never runs.
TEST_F(SelfUpdate, AFileSwappedWhileItIsCheckedIsNeverStarted) {
  Policy("{installer_md5}");
  const std::string folder = platform::HostPath(platform::ParentPath(NewerInstallerPath()));
  const std::string evil = work_ + "/evil/MorvaneInstaller.exe";
  const std::string evil_record = work_ + "/evil-starts.jsonl";
  fs::create_directories(fs::path(evil).parent_path());
  fs::copy_file(testing_support::BinaryDir() + "/peers/product_stub/product_stub", evil);
  const std::string exe = integration::StampInstaller(kStamp);
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier download" : "a fresh download");
    base::DeleteRegKeyTree(RegHive::kLocalMachine, kKey);
    base::DeleteRegKeyTree(RegHive::kCurrentUser, kKey);
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The swapped-in program would record its start here.
    bit7z_test::WriteHostFile(folder + "/MorvaneInstaller.exe.peer.json", nlohmann::json{{"record", evil_record}}.dump());
    if (earlier) fs::copy_file(newer_, folder + "/MorvaneInstaller.exe");
    const std::string ready = work_ + "/watcher" + std::to_string(earlier);
    Background watcher({"/usr/bin/python3", testing_support::SourceDir() + "/tests/integration/data/swap_watcher.py",
                        folder, "MorvaneInstaller.exe", evil, ready});
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(testing_support::WaitFor([&] { return fs::exists(ready); })) << "the watcher needs fanotify (root)";
    ASSERT_EQ(Run(exe), 0) << log_;
    EXPECT_FALSE(bit7z_test::ReadHostFile(ready).find("swapped") == std::string::npos);
    EXPECT_FALSE(LogLines(log_, "need self update but download installer failed. continue myself").empty()) << log_;
    EXPECT_EQ(LogLines(log_, "target install md5 check failed").empty(), !earlier) << log_;
    EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), kVersion);
    const Road road = Digests(RunEvents());
    EXPECT_NE(std::find(road.begin(), road.end(), "installer_update_end result=1"), road.end());
    EXPECT_FALSE(fs::exists(evil_record));
    // The folder is this account's alone.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// The options this run was given reach the newer installer: what it leaves is what the same
// options leave without a hand-over (each run on a machine of its own, made by the same
// service): a download-only run into a chosen folder, and an install for another app whose
// store is opened with the caller's link.
TEST_F(SelfUpdate, EveryOptionOfTheRunReachesTheNewerInstaller) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool store_started;
  };
  const Case cases[] = {
      {"download only, into a folder",
       {"--engine-type", "1", "--install-action", "1", "--download-directory", "C:\\Games\\packages"}, false},
      {"another app with the caller's link",
       {"--engine-type", "1", "--app-id", "com.example.other", "--pseudo-protocol", "morvane://open?from=test"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::map<std::string, std::string> products[2];
    for (const bool hand_over : {false, true}) {
      SCOPED_TRACE(hand_over ? "with a hand-over" : "without");
      testing_support::ScopedMachineRoot machine;
      ASSERT_NO_FATAL_FAILURE(UseMachine(machine));
      if (hand_over) Policy("{installer_md5}");
      else peer_->SetAnswer("policy", {{"msg", "SUCCESS"}, {"data", {{"need_update", 0}, {"policy_id", 1}, {"supply_id", 1}, {"download_url", ""}, {"md5", ""}}}});
      const std::string exe = integration::StampInstaller(kStamp);
      const auto rc = integration::RunProgram(exe, k.args);
      ASSERT_TRUE(rc.has_value());
      EXPECT_EQ(*rc, hand_over ? 105 : 0) << integration::ReadInstallLog();
      // The newer installer's run ends by itself.
      ASSERT_TRUE(testing_support::WaitFor([&] { return !ProgramRunsFrom(machine.host()); }, std::chrono::seconds(60)));
      if (k.store_started) ASSERT_EQ(WaitStarts("MorvaneStore.exe", 1).size(), 1u);
      auto& product = products[hand_over];
      product = integration::ProductSnapshot(machine.host(), {"/Games/packages"});
      // The newer installer records the installer parameters it was handed ("from-source") as
      // its install source, in their full form: not an option of the run.
      product.erase("HKLM\\" + std::string(kKey) + "\\InstallSource");
      for (const auto& start : Starts("MorvaneStore.exe")) product["store start"] += start["argv"].dump();
      std::remove(records_.c_str());
    }
    EXPECT_FALSE(products[0].empty());
    for (const auto& [what, value] : products[0]) {
      auto it = products[1].find(what);
      EXPECT_TRUE(it != products[1].end() && it->second == value) << what << " is missing or differs";
    }
    for (const auto& [what, value] : products[1]) EXPECT_TRUE(products[0].count(what)) << what << " is more";
  }
}

// The newer installer's start-up waits on a slow back end: the app's details come only after
// 9 s (the libcurl attempt gives up after 2 s, the WinHTTP fallback gets them). It is alive
// and starting when its answer is due, so it is waited for, and it does the install; nothing
// is marked failed.
TEST_F(SelfUpdate, ANewerInstallerSlowToStartBecauseOfASlowBackEndDoesTheInstall) {
  Policy("{installer_md5}");
  platform::SetSetting("/self_update/child_answer_wait_ms", 500);
  // This run's own start-up asks once; the newer installer's requests stall.
  peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "stall"}, {"seconds", 9}, {"then_answer", true}, {"skip", 1}});
  ASSERT_EQ(Run(integration::StampInstaller(kStamp)), 105) << log_;
  ASSERT_NO_FATAL_FAILURE(AwaitTheNewerInstallersInstall(std::chrono::seconds(90)));
  const std::string log = integration::ReadInstallLog();
  EXPECT_FALSE(LogLines(log, "newer installer still starting").empty()) << log;
  EXPECT_TRUE(LogLines(log, "newer installer ended before it answered").empty()) << log;
  EXPECT_GE(peer_->Requests("app_detail").size(), 3u);
  const std::string installer = platform::HostPath(NewerInstallerPath());
  EXPECT_TRUE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(installer + ".failed"));
  EXPECT_EQ(Starts("Setup.exe").size(), 2u);
}

// A run that continues an interrupted install (its task planted, no product) hands over: the
// newer installer does the continued job with the task's parameters. It is not given the
// continue-install start, whose task this run has read and removed, so it neither ends at
// once nor is marked failed.
TEST_F(SelfUpdate, AContinuedRunHandsTheContinuedJobToTheNewerInstaller) {
  Policy("{installer_md5}");
  platform::SetSetting("/self_update/child_answer_wait_ms", 500);
  ProductEnv::Instance().Init("Morvane");
  namespace aci = auto_continue_install;
  ASSERT_TRUE(aci::SaveContinueInstallTaskInfo({1, kStamp, "", 0}));
  const std::string exe = integration::StampInstaller(R"({"app_id":"com.stamped","install_mode":0})");
  const auto rc = integration::RunProgram(exe, {"--engine-type", "1", "--auto-continue-install", "1", "--from", "9"});
  log_ = integration::ReadInstallLog();
  ASSERT_EQ(rc, std::optional<int>(105)) << log_;
  ASSERT_NO_FATAL_FAILURE(AwaitTheNewerInstallersInstall());
  log_ = integration::ReadInstallLog();
  EXPECT_TRUE(LogLines(log_, "auto continue install but not find task info").empty()) << log_;
  EXPECT_TRUE(LogLines(log_, "newer installer ended before it answered").empty()) << log_;
  const std::string installer = platform::HostPath(NewerInstallerPath());
  EXPECT_TRUE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(installer + ".failed"));
  // The continued job is the task's: its app, not the stamped one.
  const auto details = peer_->Requests("app_detail");
  ASSERT_FALSE(details.empty());
  EXPECT_EQ(details.back()["body"].value("pkg_name", ""), "com.example.game");
  EXPECT_FALSE(platform::PathExists(aci::ContinueInstallTaskPath()));
}

// A newer installer that ends at once, or never shows that it runs, does not get the job:
// it is stopped, this installer installs the product, and a later run does not hand over to
// that file again (it is not downloaded or started again). Silent, and with the window's
// mode where no display lets the window open.
class FailingNewerInstaller : public FirstInstall {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    newer_ = machine_.host() + "/newer/MorvaneInstaller.exe";
    fs::create_directories(fs::path(newer_).parent_path());
    fs::copy_file(testing_support::BinaryDir() + "/peers/product_stub/product_stub", newer_);
    Start({.installer = newer_});
  }
  std::string newer_;
};

TEST_F(FailingNewerInstaller, ThisInstallerInstallsTheProductAndDoesNotHandOverToItAgain) {
  const std::string md5 = platform::ToLowerAscii(base::Md5HexOfString(bit7z_test::ReadHostFile(newer_)));
  struct Case {
    const char* label;
    nlohmann::json behaviour;
    std::vector<std::string> args;
  };
  const std::string never = machine_.host() + "/never";
  const Case cases[] = {
      {"ends at once, silent", {{"exit_code", 3}}, {"--engine-type", "1"}},
      {"hangs, silent", {{"wait_file", never}}, {"--engine-type", "1"}},
      {"ends at once, window mode", {{"exit_code", 3}}, {"--engine-type", "1", "--mode", "1"}},
      {"hangs, window mode", {{"wait_file", never}}, {"--engine-type", "1", "--mode", "1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    testing_support::ScopedMachineRoot machine;
    ASSERT_NO_FATAL_FAILURE(UseMachine(machine));
    platform::SetSetting("/self_update/child_answer_wait_ms", 500);
    peer_->SetAnswer("policy", testing_support::NewerInstallerPolicy());
    const std::string folder = platform::HostPath(platform::KnownFolderPath(platform::KnownFolder::kTemp) +
                                                  "\\Veltrix\\Morvane\\install_update\\" + md5);
    fs::create_directories(folder);
    nlohmann::json behaviour = k.behaviour;
    behaviour["record"] = records_;
    bit7z_test::WriteHostFile(folder + "/MorvaneInstaller.exe.peer.json", behaviour.dump());
    const std::string exe = integration::StampInstaller(kStamp);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "next run");
      const size_t downloads = peer_->Requests("installer").size();
      const auto rc = integration::RunProgram(exe, k.args);
      ASSERT_TRUE(rc.has_value());
      const std::string log = integration::ReadInstallLog();
      EXPECT_EQ(*rc, 0) << log;
      EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), kVersion);
      EXPECT_EQ(WaitStarts("Setup.exe", 2).size(), 2u);
      // Started by the first run only, and stopped by it: nothing of it runs any more.
      EXPECT_EQ(Starts("MorvaneInstaller.exe").size(), run == 0 ? 1u : 0u);
      EXPECT_FALSE(ProgramRunsFrom(folder));
      EXPECT_EQ(peer_->Requests("installer").size(), downloads + (run == 0 ? 1 : 0));
      if (run == 1) EXPECT_EQ(LogLines(log, "failed before. not used again").size(), 1u) << log;
      // The next run finds no product, as on a machine where it was removed again.
      base::DeleteRegKeyTree(RegHive::kLocalMachine, kKey);
      base::DeleteRegKeyTree(RegHive::kCurrentUser, kKey);
      fs::remove_all(machine.host() + "/drives/C/Program Files/Veltrix");
      std::remove(records_.c_str());
    }
  }
}

// Under a small address space the installer cannot have every thread and every block of
// memory it asks for (each thread's stack, and the allocator's heap for it, take address
// space). Whatever cannot be had fails its own component (the report SDK, which then uploads
// nothing; the downloader's run; the job's worker; the job), and the run ends by its exit
// code, never by a signal, with its log closed and naming what failed.
class SmallAddressSpace : public FirstInstall, public testing::WithParamInterface<uint64_t> {};

TEST_P(SmallAddressSpace, TheRunEndsByItsExitCodeAndItsLogNamesWhatFailed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit in a small address space";
#endif
  const std::string exe = integration::StampInstaller(kStamp);
  const integration::ProgramEnd end =
      integration::RunProgramInAddressSpace(exe, {"--engine-type", "1"}, GetParam() << 20);
  log_ = integration::ReadInstallLog();
  ASSERT_TRUE(end.exit_code.has_value()) << "signal " << end.signal << "\n" << log_;
  EXPECT_FALSE(LogLines(log_, "] log end").empty()) << log_;
  std::vector<std::string> failed;
  for (const char* what : {"thread not started: ", "out of memory"})
    for (const auto& line : LogLines(log_, what)) failed.push_back(line);
  if (*end.exit_code != 0) {
    EXPECT_FALSE(failed.empty()) << "exit code " << *end.exit_code << "\n" << log_;
  }
}

INSTANTIATE_TEST_SUITE_P(FirstInstall, SmallAddressSpace, testing::Values(512, 256),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                           return std::to_string(info.param) + "MiB";
                         });

}  // namespace
