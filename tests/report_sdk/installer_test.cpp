// The report SDK inside the built installer: the executable exports exactly TolvexClient's
// ten members, and a run's events reach the report collector (or, with the collector down,
// wait in the queue database in the product's "db" folder).
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "report_sdk/src/report/device_id/device_id.h"
#include "src/common/sarvo_tesk/sarvo_tesk.h"
#include "src/product_env/product_env.h"
#include "tests/integration/installer_run.h"
#include "tests/report_sdk/collector_fixture.h"

namespace {

// Names of the symbols an ELF64 file defines and exports as its own in its dynamic symbol
// table.
std::vector<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string f = ss.str();
  std::vector<std::string> out;
  if (f.size() < sizeof(Elf64_Ehdr) || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0) return out;
  Elf64_Ehdr eh;
  std::memcpy(&eh, f.data(), sizeof eh);
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    if (eh.e_shoff + (i + 1) * sizeof sh <= f.size()) std::memcpy(&sh, f.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  // Version of each dynamic symbol: above 1 it belongs to a library's version (a variable of
  // the C library copied into the program, such as stderr), not to the program.
  const char* versions = nullptr;
  for (size_t i = 0; i < eh.e_shnum; ++i)
    if (section(i).sh_type == SHT_GNU_versym) versions = f.data() + section(i).sh_offset;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strtab = section(sh.sh_link);
    for (size_t n = 0; (n + 1) * sizeof(Elf64_Sym) <= sh.sh_size; ++n) {
      Elf64_Sym sym;
      std::memcpy(&sym, f.data() + sh.sh_offset + n * sizeof sym, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      Elf64_Half version = VER_NDX_GLOBAL;
      if (versions) std::memcpy(&version, versions + n * sizeof version, sizeof version);
      if ((version & 0x7fff) > VER_NDX_GLOBAL) continue;
      out.emplace_back(f.data() + strtab.sh_offset + sym.st_name);
    }
  }
  return out;
}

std::string Demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

TEST(InstallerExports, ExactlyTheTenMembersOfTheReportInterface) {
  std::set<std::string> exported;
  for (const auto& s : DefinedDynamicSymbols(integration::BuiltInstaller())) {
    // A sanitizer build carries its runtime's variables; they are not the program's.
    if (s.rfind("__asan_", 0) == 0 || s.rfind("__ubsan_", 0) == 0 || s.rfind("__tsan_", 0) == 0) continue;
    std::string d = Demangle(s);
    // Shorten the standard types so the list reads like the header.
    for (auto [from, to] : {std::pair<std::string, std::string>{
                                "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "string"},
                            {" >", ">"}})
      for (size_t at; (at = d.find(from)) != std::string::npos;) d.replace(at, from.size(), to);
    exported.insert(d);
  }
  const std::string map = "std::map<string, string, std::less<string>, std::allocator<std::pair<string const, string>>>";
  const std::string getters =
      "std::map<string, std::function<string ()>, std::less<string>, std::allocator<std::pair<string const, "
      "std::function<string ()>>>>";
  const std::set<std::string> expected = {
      "TolvexClient::TolvexDeviceId[abi:cxx11]()",
      "TolvexClient::InitSDK(TolvexConfig const&)",
      "TolvexClient::PrepareParams(string const&, " + map + " const&, long)",
      "TolvexClient::Report(string const&, " + map + " const&, Tolvex::RequestPriority)",
      "TolvexClient::UninitSDK()",
      "TolvexClient::common_param_getters[abi:cxx11]()",
      "TolvexClient::common_params[abi:cxx11]()",
      "TolvexClient::config()",
      "TolvexClient::set_common_param_getters(" + getters + " const&)",
      "TolvexClient::set_common_params(" + map + " const&)",
  };
  EXPECT_EQ(exported, expected);
}

class InstallerReportsTest : public report_test::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    ProductEnv::Instance().Init("Morvane");
  }
  std::string QueueFile() {
    return ProductEnv::Instance().GetAppDataSubdir(4) + "\\tv_" + sarvo_tesk::ReportAppKey() + "_0e.db";
  }
  int64_t QueuedRows() {
    SQLite::Database db(platform::HostPath(QueueFile()), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM tolvex_events").getInt64();
  }
  int Run() {
    const std::string exe = integration::StampInstaller(R"({"app_id":"com.game","channel_id":4242,"install_mode":2})");
    EXPECT_FALSE(exe.empty());
    auto rc = integration::RunProgram(exe, {});  // without a back end the install ends early
    EXPECT_TRUE(rc.has_value());
    return rc.value_or(-1);
  }
};

TEST_F(InstallerReportsTest, ARunsEventsReachTheCollector) {
  ASSERT_TRUE(collector_->Start());
  Run();
  std::vector<nlohmann::json> stages;
  for (auto& e : collector_->Lines())  // the stage of the whole run (state 0): its start and end
    if (e.value("event_code", "") == "installer_stage" && e["params"].value("state", "") == "0") stages.push_back(e);
  ASSERT_EQ(stages.size(), 2u);
  const std::string device_id = InitDeviceId();  // the same on every process of this machine
  for (const auto& e : stages) {
    EXPECT_EQ(e["package"]["app_key"], sarvo_tesk::ReportAppKey());
    EXPECT_EQ(e["params"]["channel_id"], "4242");
    EXPECT_EQ(e["params"]["A3"], device_id);
    EXPECT_EQ(e["params"]["A67"], "MorvaneInstaller.exe");
    EXPECT_EQ(e["attempt"], 1);
  }
  // Both went out in parallel: either may arrive first.
  std::multiset<std::string> begins;
  for (const auto& e : stages) begins.insert(e["params"]["begin"].get<std::string>());
  EXPECT_EQ(begins, (std::multiset<std::string>{"0", "1"}));
  EXPECT_EQ(QueuedRows(), 0);  // everything sent was confirmed before the run ended
}

TEST_F(InstallerReportsTest, WithTheCollectorDownTheEventsWaitInTheQueue) {
  ASSERT_TRUE(collector_->Start());
  collector_->Stop();  // its port refuses connections
  Run();
  EXPECT_GE(QueuedRows(), 2);  // both stage events, kept for the next run
}

}  // namespace
