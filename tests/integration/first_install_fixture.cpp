#include "tests/integration/first_install_fixture.h"

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/core/machine.h"
#include "tests/bit7z/archive_maker.h"
#include "tests/integration/installer_run.h"

namespace integration {

namespace fs = std::filesystem;

const char* const kFirstInstallStamp =
    R"({"app_id":"com.example.game","app_type":1,"channel_id":4242,"install_mode":2,"build_id":9,)"
    R"("pullup_type":1,"report_info":{"src":"web"},"extra_info":{"campaign":"spring&x=1"},"oem_type":0})";

bool ProgramRunsFrom(const std::string& host_folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.string().rfind(host_folder, 0) == 0) return true;
  }
  return false;
}

namespace {
std::string StubPath() { return testing_support::BinaryDir() + "/peers/product_stub/product_stub"; }
}  // namespace

void FirstInstall::Start(testing_support::BackendPeer::Options options) {
  work_ = machine_.host() + "/work";
  archives_ = work_ + "/archives";
  records_ = work_ + "/starts.jsonl";
  fs::create_directories(archives_);
  // The store's setup puts the store's program into its versioned folder.
  const std::string store_dir =
      machine_.host() + "/drives/C/Program Files/Veltrix/Morvane/Application/" + kProductVersion;
  const nlohmann::json store_setup = {
      {"place", {{{"from", "MorvaneStore.exe"}, {"to", store_dir}}, {{"from", "Morvane.exe"}, {"to", store_dir}}}},
      {"registry",
       {{{"hive", "HKCU"}, {"key", std::string(kProductKey) + "\\Morvane"}, {"name", "Version"}, {"value", kProductVersion}}}}};
  MakeComponent("MorvaneStore", {"MorvaneLauncher.exe", "Uninstall.exe", "resources/icon/apk.ico"}, store_setup,
                store_payload_bytes_);
  MakeComponent("MorvaneEngine", {"engine.bin"}, engine_setup_);
  const nlohmann::json list = {{{"name", "MorvaneStore"}, {"type", 1}, {"version", kProductVersion}},
                               {{"name", "MorvaneEngine"}, {"type", 2}, {"version", kProductVersion}}};
  bit7z_test::WriteHostFile(archives_ + "/components.json",
                            nlohmann::json{{"version", kProductVersion}, {"components", list}}.dump());
  options.archives = archives_;
  peer_ = std::make_unique<testing_support::BackendPeer>(work_ + "/backend", options);
  ASSERT_TRUE(peer_->ok());
  peer_->Configure();
  platform::SetSetting("/install/download_retry_ms", 0);
}

void FirstInstall::TearDown() {
  if (peer_ && peer_->ok()) {
    auto problems = peer_->Problems();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

void FirstInstall::MakeComponent(const std::string& name, const std::vector<std::string>& files, nlohmann::json setup,
                                 size_t payload_bytes) {
  const std::string src = work_ + "/src/" + name;
  fs::create_directories(src);
  fs::copy_file(StubPath(), src + "/Setup.exe");
  setup["record"] = records_;
  bit7z_test::WriteHostFile(src + "/Setup.exe.peer.json", setup.dump());
  for (const auto& p : setup.value("place", nlohmann::json::array())) {
    const std::string program = p["from"];
    fs::copy_file(StubPath(), src + "/" + program);
    bit7z_test::WriteHostFile(src + "/" + program + ".peer.json", nlohmann::json{{"record", records_}}.dump());
  }
  for (const auto& f : files) {
    fs::create_directories(fs::path(src + "/" + f).parent_path());
    bit7z_test::WriteHostFile(src + "/" + f, std::string(50000, 'x') + f);
  }
  if (payload_bytes > 0) {
    std::string payload(payload_bytes, '\0');
    std::mt19937_64 random(payload_bytes);
    for (char& byte : payload) byte = static_cast<char>(random());
    bit7z_test::WriteHostFile(src + "/payload.bin", payload);
  }
  // The fast level: the programs in the archives are large in sanitizer builds, and the
  // tests are about the installer, not the ratio.
  ASSERT_EQ(bit7z_test::Run7z({"a", "-bd", "-mx1", archives_ + "/" + name + ".7z", "."}, src), 0);
}

std::vector<nlohmann::json> FirstInstall::Starts(const std::string& program) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(records_);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j["program"] == program) out.push_back(j);
  }
  return out;
}

int FirstInstall::Run(const std::string& exe) {
  auto rc = RunProgram(exe, {"--engine-type", "1"});
  EXPECT_TRUE(rc.has_value()) << "installer did not end";
  log_ = ReadInstallLog();
  return rc.value_or(-1);
}

}  // namespace integration
