/*
 * Tests cover four things: channel lookup by id, the check for whether the running process is a
 * tesk process and the line it logs, the JSON object builder and escaper, and the SarvoLibrary and
 * SarvoIdentity pair. SarvoLibrary loads a file named sarvo.dll from a folder, calls its "a1"
 * export to initialise and its "b" export to read an identifier. Most library tests place a double
 * whose behaviour is set by a sarvo_double.conf beside it, and which writes one log line per call.
 * That lets each test check both the returned values and the exact sequence of calls.
 * SarvoIdentity wraps a library with a module-folder source and a GUID source. Its tests cover
 * retry, falling back to the executable's folder, caching and concurrent callers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <regex>
#include <thread>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/resources/resources.h"
#include "report_sdk/src/report/device_id/device_id.h"
#include "src/common/sarvo_tesk/sarvo_library.h"
#include "src/common/sarvo_tesk/sarvo_tesk.h"
#include "src/common/sarvo_tesk/sdk_channel.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "tests/common/probe_fixture.h"

namespace {

using probe_tests::ProbeTest;
using sarvo_tesk::SarvoIdentity;
using sarvo_tesk::SarvoLibrary;

// Application key given to every SarvoLibrary here; the double records it verbatim in each call
// line, and the real library rejects a different key.
constexpr char kKey[] = "APPKEY0123456789";

// Lookup is exact and case-sensitive (a lower-case name or an empty id gives null), and each
// lookup builds a new object, so two pointers differ. The default interface is a single shared
// instance carrying the same name as the first lookup.
TEST(SdkChannel, ChannelsByNameAndTheDefaultOne) {
  auto veltrix = sdk_channel::TeskChannelInterface::createInterfaceFromId("Veltrix");
  auto vendor = sdk_channel::TeskChannelInterface::createInterfaceFromId("360");
  ASSERT_TRUE(veltrix && vendor);
  EXPECT_EQ(veltrix->GetName(), "Veltrix");
  EXPECT_EQ(veltrix->GetChannelInfo().kind, 1);
  EXPECT_EQ(veltrix->GetChannelInfo().id, "");
  EXPECT_EQ(vendor->GetName(), "360");
  EXPECT_EQ(vendor->GetChannelInfo().kind, 0);
  EXPECT_FALSE(sdk_channel::TeskChannelInterface::createInterfaceFromId("veltrix"));
  EXPECT_FALSE(sdk_channel::TeskChannelInterface::createInterfaceFromId(""));
  EXPECT_NE(veltrix.get(), sdk_channel::TeskChannelInterface::createInterfaceFromId("Veltrix").get());
  auto* def = sdk_channel::GetDefaultChannelInterface();
  EXPECT_EQ(def, sdk_channel::GetDefaultChannelInterface());
  EXPECT_EQ(def->GetName(), "Veltrix");
}

// Calling isTesk twice must leave exactly one result line in the log, so the answer is worked out
// and logged once and then reused.
TEST(SdkChannel, InstallerIsNotTeskAndSaysSoOnceInItsLog) {
  testing_support::ScopedMachineRoot machine;
  ProductEnv::Instance().Init("Morvane");
  FileLogger::Instance().Start("tesk_log", std::ios::trunc);
  EXPECT_FALSE(sarvo_tesk::SarvoTesk::isTesk());
  EXPECT_FALSE(sarvo_tesk::SarvoTesk::isTesk());
  FileLogger::Instance().Stop();
  std::string log;
  platform::ReadFileBytes(platform::JoinPath(ProductEnv::Instance().GetTempSubdir(0), "tesk_log.log"), log);
  // The expected line embeds the running module's path and reports sdk_channel 1, the kind the
  // default channel reports above.
  const std::string line = "[operator ()]: [sarvo_tesk::SarvoTesk::isTesk]process \"" +
                           platform::ModuleFilePath() + "\" isTesk: false, sdk_channel: 1";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // find and rfind meet at the same offset only when the text occurs once.
  EXPECT_EQ(log.find("isTesk: "), log.rfind("isTesk: "));  // once
}

// Keys are written raw (the quote in a" is not escaped) while values are escaped, and the output
// is ordered by key, so a" precedes b.
TEST(JsonObjectText, KeysAsTheyAreValuesEscaped) {
  EXPECT_EQ(sarvo_tesk::MapToJsonObject({}), "{}");
  EXPECT_EQ(sarvo_tesk::MapToJsonObject({{"GUID", "0123456789abcdef0123456789abcdef"}}),
            "{\"GUID\":\"0123456789abcdef0123456789abcdef\"}");
  EXPECT_EQ(sarvo_tesk::MapToJsonObject({{"b", "2"}, {"a\"", "say \"hi\""}}),
            "{\"a\"\":\"say \\\"hi\\\"\",\"b\":\"2\"}");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text 中文", "plain text 中文"},
      {"a\\b", "a\\\\b"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"\x7f", "\x7f"},
  };
  // Streaming the input into the failure message shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(sarvo_tesk::JsonEscape(c.in), c.out) << c.in;
}

// A folder of the machine holding a library as "sarvo.dll" (built file, or bytes).
class SarvoLibraryTest : public ProbeTest {
 protected:
  // Creates, if needed, a named folder under the product's program folder and returns its path.
  std::string Folder(const std::string& name) {
    std::string folder = "C:\\Program Files\\Veltrix\\" + name;
    platform::CreateDirectories(folder);
    return folder;
  }
  // Places a built file (the double by default) as sarvo.dll and writes its config beside it; an
  // empty config gives the double's defaults.
  std::string WithDouble(const std::string& name, const std::string& conf,
                         const char* built = "plugins/sarvo/sarvo_double.dll") {
    std::string folder = Folder(name);
    Place(built, platform::JoinPath(folder, "sarvo.dll"));
    platform::WriteFileBytes(platform::JoinPath(folder, "sarvo_double.conf"), conf);
    return folder;
  }
  // Splits the double's call log into one entry per call, in call order.
  std::vector<std::string> Calls(const std::string& folder) {
    std::string text;
    platform::ReadFileBytes(platform::JoinPath(folder, "sarvo_double.log"), text);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Executable-path source returning a fixed value; an empty string stands for an executable path
  // that cannot be read.
  static std::function<std::string()> Exe(const std::string& path) {
    return [path] { return path; };
  }
};

// Expected statuses: a folder of nullopt gives 7, while an empty folder string means "use the
// executable's folder". From there an empty path gives 1, a path without a backslash gives 2, and
// no sarvo.dll gives 3. A non-library file or a directory at that name gives 4, and success gives
// 0.
TEST_F(SarvoLibraryTest, LoadStatuses) {
  const std::string good = WithDouble("good", "");
  const std::string empty = Folder("empty");
  const std::string broken = Folder("broken");
  platform::WriteFileBytes(platform::JoinPath(broken, "sarvo.dll"), "MZ this is no library");
  const std::string as_folder = Folder("as_folder");
  platform::CreateDirectories(platform::JoinPath(as_folder, "sarvo.dll"));
  struct Case {
    const char* name;
    std::optional<std::string> folder;
    std::string exe;
    int status;
  } cases[] = {
      {"no folder given", std::nullopt, good + "\\x.exe", 7},
      {"no library", empty, good + "\\x.exe", 3},
      {"not a library", broken, good + "\\x.exe", 4},
      {"a folder by that name", as_folder, good + "\\x.exe", 4},
      {"executable path unreadable", std::string(), "", 1},
      {"executable path without backslash", std::string(), "x.exe", 2},
      {"executable's folder without library", std::string(), empty + "\\x.exe", 3},
      {"executable's folder", std::string(), good + "\\x.exe", 0},
      {"given folder", good, "", 0},
  };
  for (const auto& c : cases) {
    SarvoLibrary library(kKey, Exe(c.exe));
    EXPECT_EQ(library.Load(c.folder), c.status) << c.name;
    if (c.status == 0) {
      // Load(nullopt) would give 7 on a fresh object; after a success it returns 0 without looking
      // again.
      EXPECT_EQ(library.Load(std::nullopt), 0) << c.name;  // loaded stays loaded
    }
  }
}

// Init sends the map as JSON text with flag 1, and then reads the id through "b" with a size of
// 70. Later Init and GetId calls add no lines, so the id is cached after the first successful
// read.
TEST_F(SarvoLibraryTest, InitCallsA1WithTheFixedArgumentsAndKeepsTheKey) {
  const std::string folder = WithDouble("a1", "id=sarvo-id-1\n");
  SarvoLibrary library(kKey, Exe(""));
  EXPECT_EQ(library.GetId(), "");  // not initialised: "b" is not asked
  EXPECT_EQ(library.Init({{"GUID", "0123456789abcdef0123456789abcdef"}, {"q", "a\"b"}}, true, folder), 0);
  EXPECT_TRUE(library.initialised());
  EXPECT_EQ(library.Init({}, false, folder), 0);  // once initialised, "a1" is not called again
  EXPECT_EQ(library.GetId(), "sarvo-id-1");
  EXPECT_EQ(library.GetId(), "sarvo-id-1");
  EXPECT_EQ(Calls(folder), (std::vector<std::string>{
                               "a1 key=\"APPKEY0123456789\" reserved=null unused1=\"\" "
                               "params=\"{\"GUID\":\"0123456789abcdef0123456789abcdef\",\"q\":\"a\\\"b\"}\" "
                               "unused2=\"\" flag=1 result=0",
                               "b key=\"APPKEY0123456789\" size=70 result=0"}));
}

// A library lacking "a1" gives 5, a failing "a1" passes its own result (configured as 6) through
// unchanged, and a folder without the library gives 3.
TEST_F(SarvoLibraryTest, InitFailures) {
  SarvoLibrary no_a1(kKey, Exe(""));
  EXPECT_EQ(no_a1.Init({}, true, WithDouble("no_a1", "", "plugins/sarvo/sarvo_double_no_a1.dll")), 5);
  EXPECT_FALSE(no_a1.initialised());
  const std::string failing = WithDouble("failing", "a1=6\n");
  SarvoLibrary a1_fails(kKey, Exe(""));
  EXPECT_EQ(a1_fails.Init({}, true, failing), 6);
  EXPECT_EQ(a1_fails.GetId(), "");
  EXPECT_EQ(Calls(failing).size(), 1u);  // "b" never asked
  SarvoLibrary missing(kKey, Exe(""));
  EXPECT_EQ(missing.Init({}, true, Folder("none")), 3);
}

class SarvoIdentityTest : public SarvoLibraryTest {
 protected:
  // An identity whose module folder is `module` and whose executable lies in `exe_folder`.
  struct Made {
    // library is declared before identity, so identity, built from *library, is destroyed first.
    std::unique_ptr<SarvoLibrary> library;
    std::unique_ptr<SarvoIdentity> identity;
  };
  // The executable is placed in exe_folder under the installer's name; the GUID source always
  // returns the same 32 hex digits.
  Made Make(const std::string& module, const std::string& exe_folder) {
    Made m;
    m.library = std::make_unique<SarvoLibrary>(kKey, Exe(exe_folder + "\\MorvaneInstaller.exe"));
    m.identity = std::make_unique<SarvoIdentity>(
        *m.library, SarvoIdentity::Sources{[module] { return module; },
                                           [] { return std::string("0123456789abcdef0123456789abcdef"); }});
    return m;
  }
};

// Without the library, each getter returns empty and nothing is cached. Once the file is placed,
// the next call loads it and gets the double's default id, since no config was written.
TEST_F(SarvoIdentityTest, WithoutTheLibraryEveryAskGivesEmptyAndAsksAgain) {
  const std::string folder = Folder("app");
  auto m = Make(folder, folder);
  EXPECT_EQ(m.identity->GetSarvoIdParam(), "");
  EXPECT_EQ(m.identity->GetSarvoIdParam(), "");
  EXPECT_FALSE(m.identity->InitSarvo());
  // The library appears later: the next ask finds it.
  Place("plugins/sarvo/sarvo_double.dll", platform::JoinPath(folder, "sarvo.dll"));
  EXPECT_EQ(m.identity->GetSarvoIdParam(), "double-id-0001");
  EXPECT_TRUE(m.identity->InitSarvo());
}

// The config makes "a1" fail with 6 only when parameters are given. The identity then calls "a1"
// again with empty params and flag 0, and then "b", which makes three log lines.
TEST_F(SarvoIdentityTest, A1FailingWithTheGuidIsRetriedWithoutParametersFromTheExecutablesFolder) {
  const std::string folder = WithDouble("app", "a1_with_params=6\nid=fallback-id\n");
  auto m = Make(folder, folder);
  EXPECT_EQ(m.identity->GetSarvoId(), "fallback-id");
  auto calls = Calls(folder);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].find("params=\"{\"GUID\":\"0123456789abcdef0123456789abcdef\"}\" unused2=\"\" flag=1 result=6"),
            std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find("params=\"\" unused2=\"\" flag=0 result=0"), std::string::npos) << calls[1];

  // The module's folder without the library: the executable's folder is the second try.
  const std::string exe_folder = WithDouble("exe_only", "id=exe-folder-id\n");
  // The module folder has no library, so the executable's folder is used, and there "a1" is called
  // without parameters (flag=0) from the start.
  auto n = Make(Folder("module_only"), exe_folder);
  EXPECT_EQ(n.identity->GetSarvoId(), "exe-folder-id");
  EXPECT_NE(Calls(exe_folder)[0].find("flag=0"), std::string::npos);
}

// The config makes "b" fail twice, returning 9. Each failure yields an empty answer and is not
// cached; the third success is cached. "a1" is never repeated, so the log holds 1 + 3 lines.
TEST_F(SarvoIdentityTest, BFailingIsAskedAgainUntilItAnswersThenNeverAgain) {
  const std::string folder = WithDouble("app", "b_fail=2\nid=late-id\n");
  auto m = Make(folder, folder);
  EXPECT_EQ(m.identity->GetSarvoIdParam(), "");
  EXPECT_EQ(m.identity->GetSarvoIdParam(), "");
  EXPECT_EQ(m.identity->GetSarvoIdParam(), "late-id");
  EXPECT_EQ(m.identity->GetSarvoIdParam(), "late-id");
  EXPECT_EQ(m.identity->GetSarvoId(), "late-id");
  auto calls = Calls(folder);
  ASSERT_EQ(calls.size(), 4u);  // one "a1", three "b"
  EXPECT_NE(calls[1].find("result=9"), std::string::npos);
  EXPECT_NE(calls[2].find("result=9"), std::string::npos);
  EXPECT_NE(calls[3].find("result=0"), std::string::npos);
}

// The double fills the whole 70-byte buffer with no terminator, so the identifier is exactly those
// 70 bytes.
TEST_F(SarvoIdentityTest, AnAnswerWithoutTerminatorIsReadOnlyWithinItsBuffer) {
  const std::string folder = WithDouble("app", "b_fill=1\n");
  auto m = Make(folder, folder);
  EXPECT_EQ(m.identity->GetSarvoId(), std::string(70, 'X'));
}

// Eight threads alternate the two getters. All must see the same id, and the log must hold just
// one "a1" and one "b" line.
TEST_F(SarvoIdentityTest, ConcurrentGettersAgreeAndAskTheLibraryOnce) {
  const std::string folder = WithDouble("app", "id=shared-id\n");
  auto m = Make(folder, folder);
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = i % 2 ? m.identity->GetSarvoIdParam() : m.identity->GetSarvoId(); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "shared-id");
  EXPECT_EQ(Calls(folder).size(), 2u);
}

// The real library turns the fixed GUID into a lower-case 8-4-4-4-12 hex identifier, and a second
// identity with the same GUID gets the same value.
TEST_F(SarvoIdentityTest, TheProductsLibraryGivesAStableIdentifierFromTheGuid) {
  const std::string folder = Folder("real");
  Place("src/main/sarvo.dll", platform::JoinPath(folder, "sarvo.dll"));
  auto m = Make(folder, folder);
  const std::string id = m.identity->GetSarvoId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
  auto again = Make(folder, folder);
  EXPECT_EQ(again.identity->GetSarvoId(), id);
  // A key the library does not accept fails "a1".
  SarvoLibrary wrong("lower-case-key!!", Exe(""));
  EXPECT_EQ(wrong.Init({}, true, folder), 6);
}

// The helper runs as the installer executable inside a versioned product folder and reports its
// identifiers as JSON. Without sarvo.dll both ids are empty, but the GUID is already 32 lower-case
// hex digits.
TEST_F(SarvoIdentityTest, InstallerProcessCarriesBothIdentifiers) {
  const std::string folder = "C:\\Program Files\\Veltrix\\Morvane\\1.0.0.0";
  const std::string helper = Place("tests/common/probes_helper", platform::JoinPath(folder, "MorvaneInstaller.exe"));
  auto without = RunHelper(helper, {"sarvo"});
  ASSERT_TRUE(without.is_object());
  EXPECT_EQ(without["tesk"], false);
  EXPECT_EQ(without["sarvo"], "");
  EXPECT_EQ(without["s36"], "");
  const std::string guid = without["guid"];
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{32}"))) << guid;

  Place("src/main/sarvo.dll", platform::JoinPath(folder, "sarvo.dll"));
  auto with = RunHelper(helper, {"sarvo"});
  EXPECT_EQ(with["guid"], guid);
  // 36 is the 8-4-4-4-12 form: 32 hex digits plus 4 hyphens.
  EXPECT_EQ(with["sarvo"].get<std::string>().size(), 36u);
  EXPECT_EQ(with["s36"], with["sarvo"]);
}

}  // namespace
