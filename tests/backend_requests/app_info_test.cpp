// App details against the real back-end service: start-up's request with its fallback and
// checks, and the window's cached request with its memory cache and stored rows (hit, miss,
// a row from an earlier run, a damaged database).
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/files.h"
#include "src/base/registry/registry.h"
#include "src/config_table/config_table.h"
#include "src/global_config/global_config.h"
#include "src/product_env/product_env.h"
#include "src/tool/app_info_fetcher/app_info_fetcher.h"
#include "tests/backend_requests/backend_fixture.h"

namespace backend_test {
namespace {

// Adds helpers that build a card, set the service's app_detail answer and read a stored row back
// from the configs database.
class AppInfoTest : public BackendTest {
 protected:
  // Each test uses packages of its own: the memory cache lives as long as the process.
  std::string Package(const std::string& suffix) const {
    // For a test named Foo and suffix "a" this gives "com.example.Foo.a", so a card held in memory
    // by an earlier test can never answer a later one.
    return std::string("com.example.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." + suffix;
  }
  // A complete, valid card; tests change or erase one key of it to make it invalid, and its
  // game_type 3 and developer "Dev" are the values checked after a fetch.
  static nlohmann::json Card(const std::string& pkg, const std::string& name) {
    return {{"pkg_name", pkg}, {"app_name", name}, {"icon", "https://img.test/i.png"},
            {"downloader_icon", "https://img.test/d.png"}, {"game_type", 3}, {"developer", "Dev"}};
  }
  // Wraps the apps as data.apps with code 0, the shape the cases table below shows is accepted.
  void AnswerApps(const nlohmann::json& apps) { peer_->SetAnswer("app_detail", {{"code", 0}, {"data", {{"apps", apps}}}}); }
  // Opens the table afresh on each call and reads the row under AppDetailCacheKey; none when
  // nothing was stored for the package.
  std::optional<config_table::ConfigRecord> StoredRow(const std::string& pkg) {
    config_table::ConfigTable table(config_table::ConfigsDbPath());
    return table.Get(AppDetailCacheKey(pkg));
  }
};

// With no answer set, the service's default answer already lists the package. Parsing the text and
// dumping it again gives the same text, so the result is the data object serialised as is.
TEST_F(AppInfoTest, StartUpGetsTheDataObjectOfTheAnswer) {
  const std::string pkg = Package("a");
  auto [text, ok] = RequestAppInfo(pkg);
  ASSERT_TRUE(ok);
  auto data = nlohmann::json::parse(text);
  EXPECT_TRUE(data["apps"].contains(pkg));
  EXPECT_EQ(text, data.dump());
  auto requests = peer_->Requests("app_detail");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["pkg_name"], pkg);
  // Outside api debug mode the request does not take the test path.
  EXPECT_EQ(requests[0]["test_path"], false);
}

// ext_info is itself a JSON string inside the card. 5368709120 is 5 × 1024³, above 2³² =
// 4294967296, so the requirement must survive in a type wider than 32 bits.
TEST_F(AppInfoTest, StartUpReadsTheAppsRequiredSpaceFromTheAnswer) {
  const std::string pkg = Package("space");
  nlohmann::json card = Card(pkg, "Big");
  card["ext_info"] = R"({"disk_space_required": 5368709120})";
  AnswerApps({{pkg, card}});
  GConfig config({"MorvaneInstaller.exe"});
  config.install_params.app_id = pkg;
  config.BuildDiskList();
  EXPECT_EQ(config.disk_space_required, 5368709120u);
  EXPECT_EQ(nlohmann::json::parse(config.app_detail)["apps"][pkg]["app_name"], "Big");

  // No answer: the default requirement stays.
  peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "status"}, {"status", 500}});
  // The fault has no transport key, so both transports get 500; the build then keeps
  // kDefaultDiskSpaceRequired and leaves app_detail empty.
  GConfig unanswered({"MorvaneInstaller.exe"});
  unanswered.BuildDiskList();
  EXPECT_EQ(unanswered.disk_space_required, kDefaultDiskSpaceRequired);
  EXPECT_TRUE(unanswered.app_detail.empty());
}

// A null fault sets none, a null answer leaves the service's default; data is the expected text,
// empty when ok is false.
struct AppInfoCase {
  const char* name;
  nlohmann::json fault;
  nlohmann::json answer;
  bool ok;
  const char* data;
};

// A present but null data passes ("null") while a missing one fails. A fault limited to the curl
// transport lets the WinHTTP retry read the answer x:2.
TEST_F(AppInfoTest, StartUpRefusesEveryUnusableAnswer) {
  const AppInfoCase cases[] = {
      {"code 0", nullptr, {{"code", 0}, {"data", {{"x", 1}}}}, true, R"({"x":1})"},
      {"code 0 with null data", nullptr, {{"code", 0}, {"data", nullptr}}, true, "null"},
      {"code 1", nullptr, {{"code", 1}, {"data", nlohmann::json::object()}}, false, ""},
      {"no data", nullptr, {{"code", 0}}, false, ""},
      {"no code", nullptr, {{"data", {{"x", 1}}}}, false, ""},
      {"not JSON", {{"kind", "not_json"}}, nullptr, false, ""},
      {"libcurl refused, WinHTTP answers", {{"kind", "status"}, {"status", 500}, {"transport", "curl"}},
       {{"code", 0}, {"data", {{"x", 2}}}}, true, R"({"x":2})"},
      {"both refused", {{"kind", "status"}, {"status", 500}}, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset keeps one case's fault and answer from reaching the next. Package "b" serves every
    // case, and each result still follows its own answer.
    peer_->Reset();
    SetFaultOn("app_detail", c.fault);
    if (!c.answer.is_null()) peer_->SetAnswer("app_detail", c.answer);
    auto [text, ok] = RequestAppInfo(Package("b"));
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(text, c.data);
  }
}

// api_debug_mode 1 under the product's base key sends both start-up's request and the cached fetch
// to the test host and path; exactly one request each is expected.
TEST_F(AppInfoTest, TheTestServiceAndItsPathAreUsedInApiDebugMode) {
  const std::string key = ProductEnv::Instance().base_key();
  ASSERT_TRUE(base::WriteRegDword(platform::RegHive::kCurrentUser, key, "api_debug_mode", 1));
  EXPECT_TRUE(RequestAppInfo(Package("c")).second);
  EXPECT_TRUE(FetchAppDetailCached(Package("c")).has_value());
  auto requests = peer_->Requests("app_detail");
  ASSERT_EQ(requests.size(), 2u);
  for (auto& r : requests) {
    EXPECT_EQ(r["path"], "/pc_ovk/zezuv_get_app_detail");
    EXPECT_EQ(r["host"].get<std::string>().rfind("api-test.backend.test:", 0), 0u) << r["host"];
  }
}

// The first fetch stores the card unencrypted and unchanged. The second, made while the service
// answers 500, still gets it, and the request count stays at 1, so it came from memory.
TEST_F(AppInfoTest, TheCardIsFetchedOnceThenAnsweredFromMemory) {
  const std::string pkg = Package("d");
  AnswerApps({{pkg, Card(pkg, "Game D")}});
  auto first = FetchAppDetailCached(pkg);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app_name, "Game D");
  EXPECT_EQ(first->game_type, 3);
  EXPECT_EQ(first->developer, "Dev");
  auto row = StoredRow(pkg);
  ASSERT_TRUE(row);
  EXPECT_EQ(nlohmann::json::parse(row->value), Card(pkg, "Game D"));
  EXPECT_FALSE(row->encrypt);

  peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "status"}, {"status", 500}});
  auto second = FetchAppDetailCached(pkg);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->app_name, "Game D");
  EXPECT_EQ(peer_->Requests("app_detail").size(), 1u);
}

TEST_F(AppInfoTest, AnUnusableAnswerFallsBackToTheRowOfAnEarlierRun) {
  const std::string pkg = Package("e");
  // The row an earlier run stored (this run's memory cache does not know it).
  {
    config_table::ConfigTable table(config_table::ConfigsDbPath());
    ASSERT_TRUE(table.Set({AppDetailCacheKey(pkg), Card(pkg, "Stored E").dump(), false, ""}));
  }
  // The package is missing from the answer: the stored row answers, and is not cached.
  AnswerApps({{"other.package", Card("other.package", "Other")}});
  // The package is absent from the answer, yet the row written above is returned.
  auto stored = FetchAppDetailCached(pkg);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->app_name, "Stored E");
  // A usable answer replaces the old row; a failed request never consults it.
  AnswerApps({{pkg, Card(pkg, "Fresh E")}});
  EXPECT_EQ(FetchAppDetailCached(pkg)->app_name, "Fresh E");
  EXPECT_EQ(nlohmann::json::parse(StoredRow(pkg)->value)["app_name"], "Fresh E");
  EXPECT_EQ(peer_->Requests("app_detail").size(), 2u);

  const std::string other = Package("f");
  {
    config_table::ConfigTable table(config_table::ConfigsDbPath());
    ASSERT_TRUE(table.Set({AppDetailCacheKey(other), Card(other, "Stored F").dump(), false, ""}));
  }
  // A 500 gives none although a row for this package exists, while the unparseable answer that
  // follows falls back to that same row.
  peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "status"}, {"status", 500}, {"count", 1}});
  EXPECT_FALSE(FetchAppDetailCached(other));
  peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "not_json"}, {"count", 1}});
  EXPECT_EQ(FetchAppDetailCached(other)->app_name, "Stored F");
  // Without a stored row an unusable answer gives nothing; nor does a damaged row.
  EXPECT_FALSE(FetchAppDetailCached(Package("g")));
  // A truncated object, an array and a null app_name: each row is refused on read, so the fetch
  // gives none.
  for (const char* damaged : {"{\"pkg_name\":", "[1,2]", "{\"pkg_name\":\"p\",\"app_name\":null}"}) {
    const std::string pkg = Package("g2");
    {
      config_table::ConfigTable table(config_table::ConfigsDbPath());
      ASSERT_TRUE(table.Set({AppDetailCacheKey(pkg), damaged, false, ""}));
    }
    peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "not_json"}, {"count", 1}});
    EXPECT_FALSE(FetchAppDetailCached(pkg)) << damaged;
  }
}

// A missing developer is allowed: the record keeps it empty, and the stored row omits the key
// rather than writing null.
TEST_F(AppInfoTest, RecordsAreCheckedKeyByKey) {
  const std::string no_dev = Package("h");
  nlohmann::json card = Card(no_dev, "No Developer");
  card.erase("developer");
  AnswerApps({{no_dev, card}});
  auto got = FetchAppDetailCached(no_dev);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->developer.has_value());
  EXPECT_FALSE(nlohmann::json::parse(StoredRow(no_dev)->value).contains("developer"));

  // A null developer, or a game type given as text, as a flag or as a number with no 32-bit
  // value, make the record invalid.
  for (auto [suffix, key, value] : {std::tuple{"i", "developer", nlohmann::json()},
                                    std::tuple{"j", "game_type", nlohmann::json("3")},
                                    std::tuple{"j2", "game_type", nlohmann::json(true)},
                                    std::tuple{"j3", "game_type", nlohmann::json(4294967298ull)},
                                    std::tuple{"j4", "game_type", nlohmann::json(2147483648ull)},
                                    std::tuple{"j5", "game_type", nlohmann::json(1e30)},
                                    std::tuple{"k", "icon", nlohmann::json(7)}}) {
    // 4294967298 is 2³² + 2 and 2147483648 is 2³¹, one past the largest signed 32-bit value; 1e30
    // is a floating value. Each bad record is neither returned nor stored.
    const std::string pkg = Package(suffix);
    nlohmann::json bad = Card(pkg, "Bad");
    bad[key] = value;
    AnswerApps({{pkg, bad}});
    EXPECT_FALSE(FetchAppDetailCached(pkg)) << key;
    EXPECT_FALSE(StoredRow(pkg)) << key;
  }
}

TEST_F(AppInfoTest, ADamagedDatabaseLeavesTheFetchedCardUsable) {
  const std::string db = config_table::ConfigsDbPath();
  // 8192 repeated bytes replace the database file, and a return of 0 is required before going on.
  ASSERT_EQ(platform::WriteFileBytes(db, std::string(8192, '\x5a')), 0u);
  const std::string pkg = Package("l");
  AnswerApps({{pkg, Card(pkg, "Game L")}});
  // The card from the answer is still returned even though it cannot be written to the damaged
  // database.
  auto got = FetchAppDetailCached(pkg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->app_name, "Game L");
  // Nothing can be stored or read back, so an unusable answer for another package gives none.
  peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "not_json"}});
  EXPECT_FALSE(FetchAppDetailCached(Package("m")));
}

// Four threads fetch one package at once. Each must get the card, and the service sees between one
// and four requests, so calls may or may not share a request.
TEST_F(AppInfoTest, ConcurrentCallsForOnePackageAllGetTheCard) {
  const std::string pkg = Package("n");
  AnswerApps({{pkg, Card(pkg, "Game N")}});
  std::vector<std::thread> threads;
  std::vector<std::optional<AppDetail>> results(4);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = FetchAppDetailCached(pkg); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->app_name, "Game N");
  }
  EXPECT_GE(peer_->Requests("app_detail").size(), 1u);
  EXPECT_LE(peer_->Requests("app_detail").size(), results.size());
}

}  // namespace
}  // namespace backend_test
