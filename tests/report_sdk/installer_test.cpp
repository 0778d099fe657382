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
#include "src/base/registry/registry.h"
#include "src/product_env/product_env.h"
#include "tests/integration/installer_run.h"
#include "tests/report_sdk/collector_fixture.h"

namespace {

// Names of the symbols an ELF64 file defines in its dynamic symbol table.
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
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strtab = section(sh.sh_link);
    for (size_t off = sh.sh_offset; off + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, f.data() + off, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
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
    return ProductEnv::Instance().GetAppDataSubdir(4) + "\\tv_MRVNINSTALL2026A_0e.db";
  }
  int64_t QueuedRows() {
    SQLite::Database db(platform::HostPath(QueueFile()), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM tolvex_events").getInt64();
  }
  int Run() {
    const std::string exe = integration::StampInstaller(R"({"app_id":"com.game","channel_id":4242,"install_mode":2})");
    EXPECT_FALSE(exe.empty());
    auto rc = integration::RunProgram(exe, {});
    EXPECT_TRUE(rc.has_value());
    return rc.value_or(-1);
  }
};

TEST_F(InstallerReportsTest, ARunsEventsReachTheCollector) {
  ASSERT_TRUE(collector_->Start());
  EXPECT_EQ(Run(), 0);
  std::vector<nlohmann::json> stages;
  for (auto& e : collector_->Lines())
    if (e.value("event_code", "") == "installer_stage") stages.push_back(e);
  ASSERT_EQ(stages.size(), 2u);
  const std::string svid = base::ReadRegString(platform::RegHive::kLocalMachine,
                                               ProductEnv::Instance().GetEnvKey(), "svid");
  for (const auto& e : stages) {
    EXPECT_EQ(e["package"]["app_key"], "MRVNINSTALL2026A");
    EXPECT_EQ(e["params"]["channel_id"], "4242");
    EXPECT_EQ(e["params"]["A3"], svid);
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
  EXPECT_EQ(Run(), 0);
  EXPECT_GE(QueuedRows(), 2);  // both stage events, kept for the next run
}

}  // namespace
