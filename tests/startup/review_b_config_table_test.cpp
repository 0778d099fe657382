// Local tables against files that other programs made or hold: locks at open, tables of
// another shape, hostile keys.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/config_table/config_table.h"
#include "src/config_table/oem_table.h"
#include "src/product_env/product_env.h"
#include "tests/support/machine_fixture.h"

namespace {

class ConfigTableReviewTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ProductEnv::Instance().Init("Morvane");
    path_ = platform::JoinPath(LocalDbFolder(), "Configs.db");
  }
  std::string path_;
};

// Another program made the file with a rollback journal and is reading it: the switch to
// the write-ahead log needs the file to itself. The table must then either hold no
// database (an error the caller sees) or hold it in WAL mode, never quietly run without it.
TEST_F(ConfigTableReviewTest, ReaderOfARollbackJournalFileAtOpen) {
  SQLite::Database other(platform::HostPath(path_), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  other.exec(config_table::kConfigsCreateStatement);
  other.exec("INSERT INTO configs (key,value,encrypt,json_data) VALUES ('k','v',0,'')");
  ASSERT_EQ(other.execAndGet("PRAGMA journal_mode").getString(), "delete");
  other.exec("BEGIN");
  ASSERT_EQ(other.execAndGet("SELECT count(*) FROM configs").getInt(), 1);  // shared lock held

  config_table::ConfigTable table(path_);
  if (table.ok()) {
    EXPECT_EQ(table.database()->execAndGet("PRAGMA journal_mode").getString(), "wal");
  } else {
    EXPECT_FALSE(table.open_error().empty());
    EXPECT_FALSE(table.Set({"k2", "v", false, ""}));
    EXPECT_FALSE(table.Get("k").has_value());
  }
  other.exec("COMMIT");

  config_table::ConfigTable again(path_);
  ASSERT_TRUE(again.ok()) << again.open_error();
  EXPECT_EQ(again.database()->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(again.Get("k")->value, "v");
}

// A "configs" table of another shape: every operation fails cleanly.
TEST_F(ConfigTableReviewTest, TableOfAnotherShapeGivesNothingNotACrash) {
  {
    SQLite::Database other(platform::HostPath(path_), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    other.exec("CREATE TABLE configs(key TEXT, value TEXT)");
    other.exec("INSERT INTO configs VALUES ('k','v')");
  }
  config_table::ConfigTable table(path_);
  ASSERT_TRUE(table.ok()) << table.open_error();  // the table exists, so nothing is created
  EXPECT_FALSE(table.Get("k").has_value());
  EXPECT_FALSE(table.Set({"k", "v2", false, ""}));
  table.Remove("k");
  oem::OemTable oem_table(path_);
  EXPECT_FALSE(oem_table.GetClientUpdateInfo(1).has_value());
}

// Keys and values are bound, never spliced: quotes and statement text are stored as data.
TEST_F(ConfigTableReviewTest, KeysAndValuesWithSqlTextAreStoredAsData) {
  config_table::ConfigTable table(path_);
  ASSERT_TRUE(table.ok());
  const std::string keys[] = {"a'b", "x' OR '1'='1", "k\"; DROP TABLE configs; --", "\xE4\xB8\xAD"};
  for (const auto& key : keys) ASSERT_TRUE(table.Set({key, key + "'v", false, "'j"})) << key;
  for (const auto& key : keys) {
    auto row = table.Get(key);
    ASSERT_TRUE(row) << key;
    EXPECT_EQ(row->value, key + "'v");
    EXPECT_EQ(row->json_data, "'j");
  }
  EXPECT_FALSE(table.Get("x").has_value());
  table.Remove("x' OR '1'='1");
  EXPECT_FALSE(table.Get("x' OR '1'='1").has_value());
  EXPECT_TRUE(table.Get("a'b").has_value());
  EXPECT_EQ(table.database()->execAndGet("SELECT count(*) FROM configs").getInt(), 3);

  auto states = OpenInstallStatesDb();
  ASSERT_TRUE(states->ok());
  EXPECT_TRUE(SaveInstallState(*states, "p'); DELETE FROM install_states; --", {{"s", "'"}}));
  EXPECT_TRUE(SaveInstallState(*states, "q", {{"s", 1}}));
  EXPECT_EQ(states->database()->execAndGet("SELECT count(*) FROM install_states").getInt(), 2);
}

// A cached component list is used only when it has the list's shape; anything else reads as
// none, so the job asks the back end again instead of installing a made-up list.
TEST_F(ConfigTableReviewTest, CachedComponentListOfTheWrongShapeReadsAsNone) {
  oem::OemTable table;
  ASSERT_TRUE(table.ok()) << table.open_error();
  const std::string comp = R"("name":"store","url":"u","md5":"M","version":"1")";
  struct Case {
    std::string value;
    bool read;
    size_t components;
  };
  const Case cases[] = {
      {R"({"version":"1","components":[]})", true, 0},
      {R"({"version":"1","exp_id":"e","components":[{"size":5,"type":1,)" + comp + "}]}", true, 1},
      {R"({"version":"1","components":[{"size":0,"type":-1,)" + comp + "}]}", true, 1},
      {R"({"version":"1","components":null})", false, 0},
      {R"({"version":"1","components":{}})", false, 0},
      {R"({"version":"1","components":{"a":{"size":5,"type":1,)" + comp + "}}}", false, 0},
      {R"({"version":"1"})", false, 0},
      {R"({"version":"1","components":[{"size":-5,"type":1,)" + comp + "}]}", false, 0},
      {R"({"version":"1","components":[{"size":5.5,"type":1,)" + comp + "}]}", false, 0},
      {R"({"version":"1","components":[{"size":5,"type":4294967297,)" + comp + "}]}", false, 0},
      {R"({"version":"1","components":[{"size":5,"type":"1",)" + comp + "}]}", false, 0},
      {R"({"version":"1","components":[{"size":5,"type":1}]})", false, 0},
      {R"({"version":"1","exp_id":null,"components":[]})", false, 0},
      {R"({"version":1,"components":[]})", false, 0},
      {R"([{"version":"1","components":[]}])", false, 0},
  };
  uint64_t channel = 100;
  for (const auto& c : cases) {
    ASSERT_TRUE(table.Set({oem::ClientUpdateInfoKey(channel), c.value, false, ""}));
    auto info = table.GetClientUpdateInfo(channel);
    EXPECT_EQ(info.has_value(), c.read) << c.value;
    if (info && c.read) {
      EXPECT_EQ(info->components.size(), c.components) << c.value;
    }
    ++channel;
  }
}

}  // namespace
