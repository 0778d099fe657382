/*
 * Tests the SQLite-backed key-value table, the OEM table built on it and the install-state store.
 * The first group covers open settings, replacing and reading rows, and the enciphered json_data
 * column. It also covers failures from a corrupt file, a folder in the file's place and locks held
 * by other connections. The second group opens files another connection made or holds, stores keys
 * holding SQL text, and feeds cached component lists of wrong shapes, which must read as none. The
 * last tests check that the back end's answer and the cached row read a component's size and type
 * alike, and check the component name rule.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/text/cipher.h"
#include "src/config_table/config_table.h"
#include "src/config_table/oem_table.h"
#include "src/product_env/product_env.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/windows_names.h"

namespace {

class ConfigTableTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { ProductEnv::Instance().Init("Morvane"); }
  // Builds a path inside the local database folder, where the tables keep their files.
  std::string Path(const char* name) { return platform::JoinPath(LocalDbFolder(), name); }
};

TEST_F(ConfigTableTest, OpensInWalModeWithFullSynchronisationAndCreatesTheFolder) {
  const std::string folder = LocalDbFolder();
  // The folder is removed first, so the constructor must create it before it can create the file.
  platform::RemoveTree(folder);
  config_table::ConfigTable table(platform::JoinPath(folder, "Configs.db"));
  ASSERT_TRUE(table.ok()) << table.open_error();
  EXPECT_TRUE(platform::IsRegularFile(platform::JoinPath(folder, "Configs.db")));
  EXPECT_EQ(table.database()->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(table.database()->execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
  EXPECT_TRUE(table.database()->tableExists("configs"));
}

TEST_F(ConfigTableTest, SetReplacesRowsAndGetReadsThemBack) {
  {
    config_table::ConfigTable table(config_table::ConfigsDbPath());
    ASSERT_TRUE(table.ok());
    EXPECT_TRUE(table.Set({"k", "first", false, ""}));
    // A second Set with the same key replaces the row. The count stays 1, and the reopened table
    // reads the second value and its json_data.
    EXPECT_TRUE(table.Set({"k", "second", false, "j"}));
    EXPECT_EQ(table.database()->execAndGet("SELECT count(*) FROM configs").getInt(), 1);
  }
  config_table::ConfigTable reopened(config_table::ConfigsDbPath());
  auto row = reopened.Get("k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, "second");
  EXPECT_EQ(row->json_data, "j");
  // An empty key and an unknown key both read as no row.
  EXPECT_FALSE(reopened.Get("").has_value());
  EXPECT_FALSE(reopened.Get("absent").has_value());
  reopened.Remove("k");
  EXPECT_FALSE(reopened.Get("k").has_value());
}

TEST_F(ConfigTableTest, EncipheredColumnIsStoredAsCipherTextAndReadWithTheKey) {
  config_table::ConfigTable table(config_table::ConfigsDbPath());
  // The key is 19 characters long, yet decrypting with its first 16 characters recovers the text
  // below, so only that prefix takes part.
  table.set_cipher_key("0123456789abcdefXYZ");
  ASSERT_TRUE(table.Set({"secret", "v", true, R"({"a":1})"}));
  std::string stored =
      table.database()->execAndGet("SELECT json_data FROM configs WHERE key='secret'").getString();
  // Only json_data is enciphered; it is stored as Base64 of the XXTEA cipher text.
  EXPECT_NE(stored, R"({"a":1})");
  EXPECT_EQ(base::XxteaDecryptFromBase64("0123456789abcdef", stored), R"({"a":1})");
  EXPECT_EQ(table.Get("secret")->json_data, R"({"a":1})");

  table.set_cipher_key("ffffffffffffffff");  // another device: the row comes back, text empty
  // With a non-matching key, Get still returns the row and its encrypt flag, but with json_data
  // empty rather than an error.
  auto row = table.Get("secret");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->encrypt);
  EXPECT_EQ(row->json_data, "");
}

TEST_F(ConfigTableTest, CorruptFileIsAnErrorTheCallerSees) {
  const std::string path = Path("Configs.db");
  platform::CreateDirectories(LocalDbFolder());
  // 8192 bytes of 'G' cannot pass as an SQLite file; WriteFileBytes returns 0 on success.
  ASSERT_EQ(platform::WriteFileBytes(path, std::string(8192, 'G')), 0u);
  config_table::ConfigTable table(path);
  // After a failed open every call reports failure instead of throwing.
  EXPECT_FALSE(table.ok());
  EXPECT_FALSE(table.open_error().empty());
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
  EXPECT_FALSE(table.Get("k").has_value());
  table.Remove("k");  // nothing to do, nothing thrown
}

TEST_F(ConfigTableTest, UnopenablePathIsAnErrorTheCallerSees) {
  // A folder stands where the file should be.
  platform::CreateDirectories(platform::JoinPath(LocalDbFolder(), "Configs.db"));
  // Opening a folder as the database fails, and ok() reports it.
  config_table::ConfigTable table(Path("Configs.db"));
  EXPECT_FALSE(table.ok());
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
}

TEST_F(ConfigTableTest, WriteLockOfAnotherConnectionFailsAtOnce) {
  // A second, raw SQLite connection reaches the same file through HostPath and takes the write
  // lock with BEGIN IMMEDIATE.
  auto db = OpenInstallStatesDb();
  ASSERT_TRUE(db->ok()) << db->open_error();
  SQLite::Database other(platform::HostPath(Path("install_states.db")), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  // The save returns false while the other connection holds the lock. After ROLLBACK, two saves
  // for the same id succeed, and the row read afterwards holds the last state, 3.
  EXPECT_FALSE(SaveInstallState(*db, "com.a", {{"state", 1}}));
  other.exec("ROLLBACK");
  EXPECT_TRUE(SaveInstallState(*db, "com.a", {{"state", 2}}));
  EXPECT_TRUE(SaveInstallState(*db, "com.a", {{"state", 3}}));
  EXPECT_EQ(db->database()->execAndGet("SELECT install_state FROM install_states").getString(),
            R"({"state":3})");
}

TEST_F(ConfigTableTest, ExclusiveLockAtOpenIsAnErrorNotACrash) {
  {
    config_table::ConfigTable first(Path("Configs.db"));
    ASSERT_TRUE(first.ok());
  }
  SQLite::Database other(platform::HostPath(Path("Configs.db")), SQLite::OPEN_READWRITE);
  // Exclusive locking mode plus BEGIN EXCLUSIVE keeps other connections out; the table opened
  // meanwhile must refuse Set and Get.
  other.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE");
  config_table::ConfigTable locked(Path("Configs.db"));
  EXPECT_FALSE(locked.Set({"k", "v", false, ""}));
  EXPECT_FALSE(locked.Get("k").has_value());
}

TEST_F(ConfigTableTest, ComponentListCachePerChannel) {
  oem::OemTable table;
  ASSERT_TRUE(table.ok()) << table.open_error();
  data::ClientUpdateInfo info;
  info.version = "3.1.0.0";
  // The name is dereferenced straight from ComponentName::Parse, so "store" must be an accepted
  // name.
  info.components.push_back({123, 1, *data::ComponentName::Parse("store"), "https://h/store.7z", "ABC", "3.1.0.0"});
  table.SetClientUpdateInfo(2000, info);
  auto back = table.GetClientUpdateInfo(2000);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, "3.1.0.0");
  EXPECT_FALSE(back->exp_id.has_value());
  ASSERT_EQ(back->components.size(), 1u);
  EXPECT_EQ(back->components[0].size, 123u);
  // The cache key ends in the channel number. The stored text has its keys in alphabetical order
  // and omits exp_id when it is absent.
  EXPECT_EQ(table.Get("oem.channel.client_update_info.2000")->value,
            R"({"components":[{"md5":"ABC","name":"store","size":123,"type":1,"url":"https://h/store.7z","version":"3.1.0.0"}],"version":"3.1.0.0"})");
  EXPECT_FALSE(table.GetClientUpdateInfo(2001).has_value());

  // Unparsable text reads as none, and so does a list without its version.
  table.Set({"oem.channel.client_update_info.7", "not json", false, ""});
  EXPECT_FALSE(table.GetClientUpdateInfo(7).has_value());
  table.Set({"oem.channel.client_update_info.8", R"({"components":[]})", false, ""});
  EXPECT_FALSE(table.GetClientUpdateInfo(8).has_value());
}

}  // namespace

// Local tables against files that other programs made or hold: locks at open, tables of
// another shape, hostile keys.
namespace {

class ConfigTableHostileInputTest : public testing_support::MachineTest {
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
TEST_F(ConfigTableHostileInputTest, ReaderOfARollbackJournalFileAtOpen) {
  // Another connection creates the file in the default rollback journal mode, "delete". The SELECT
  // inside its open transaction holds a shared lock while the table opens.
  SQLite::Database other(platform::HostPath(path_), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  other.exec(config_table::kConfigsCreateStatement);
  other.exec("INSERT INTO configs (key,value,encrypt,json_data) VALUES ('k','v',0,'')");
  ASSERT_EQ(other.execAndGet("PRAGMA journal_mode").getString(), "delete");
  other.exec("BEGIN");
  ASSERT_EQ(other.execAndGet("SELECT count(*) FROM configs").getInt(), 1);  // shared lock held

  config_table::ConfigTable table(path_);
  // Either outcome passes, but an open table in another journal mode does not.
  if (table.ok()) {
    EXPECT_EQ(table.database()->execAndGet("PRAGMA journal_mode").getString(), "wal");
  } else {
    EXPECT_FALSE(table.open_error().empty());
    EXPECT_FALSE(table.Set({"k2", "v", false, ""}));
    EXPECT_FALSE(table.Get("k").has_value());
  }
  other.exec("COMMIT");

  // Once the reader commits, a fresh open switches the file to WAL and the earlier row is still
  // there.
  config_table::ConfigTable again(path_);
  ASSERT_TRUE(again.ok()) << again.open_error();
  EXPECT_EQ(again.database()->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(again.Get("k")->value, "v");
}

// A "configs" table of another shape: every operation fails cleanly.
TEST_F(ConfigTableHostileInputTest, TableOfAnotherShapeGivesNothingNotACrash) {
  {
    SQLite::Database other(platform::HostPath(path_), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    other.exec("CREATE TABLE configs(key TEXT, value TEXT)");
    other.exec("INSERT INTO configs VALUES ('k','v')");
  }
  config_table::ConfigTable table(path_);
  // This table lacks the encrypt and json_data columns. ok() stays true, but reads and writes
  // fail, and the OEM table on the same file finds nothing.
  ASSERT_TRUE(table.ok()) << table.open_error();  // the table exists, so nothing is created
  EXPECT_FALSE(table.Get("k").has_value());
  EXPECT_FALSE(table.Set({"k", "v2", false, ""}));
  table.Remove("k");
  oem::OemTable oem_table(path_);
  EXPECT_FALSE(oem_table.GetClientUpdateInfo(1).has_value());
}

// Keys and values are bound, never spliced: quotes and statement text are stored as data.
TEST_F(ConfigTableHostileInputTest, KeysAndValuesWithSqlTextAreStoredAsData) {
  config_table::ConfigTable table(path_);
  ASSERT_TRUE(table.ok());
  // The keys hold quotes, an always-true condition, a statement break followed by DROP, and
  // non-ASCII bytes. Each key is stored with a value and json_data that also hold quotes.
  const std::string keys[] = {"a'b", "x' OR '1'='1", "k\"; DROP TABLE configs; --", "\xE4\xB8\xAD"};
  for (const auto& key : keys) ASSERT_TRUE(table.Set({key, key + "'v", false, "'j"})) << key;
  for (const auto& key : keys) {
    auto row = table.Get(key);
    ASSERT_TRUE(row) << key;
    EXPECT_EQ(row->value, key + "'v");
    EXPECT_EQ(row->json_data, "'j");
  }
  EXPECT_FALSE(table.Get("x").has_value());
  // Removing the OR key deletes only that row, so a'b remains and three of the four rows are left.
  table.Remove("x' OR '1'='1");
  EXPECT_FALSE(table.Get("x' OR '1'='1").has_value());
  EXPECT_TRUE(table.Get("a'b").has_value());
  EXPECT_EQ(table.database()->execAndGet("SELECT count(*) FROM configs").getInt(), 3);

  auto states = OpenInstallStatesDb();
  ASSERT_TRUE(states->ok());
  // An id holding statement text is stored as one more row, so the table ends with two.
  EXPECT_TRUE(SaveInstallState(*states, "p'); DELETE FROM install_states; --", {{"s", "'"}}));
  EXPECT_TRUE(SaveInstallState(*states, "q", {{"s", 1}}));
  EXPECT_EQ(states->database()->execAndGet("SELECT count(*) FROM install_states").getInt(), 2);
}

// A cached component list is used only when it has the list's shape; anything else reads as
// none, so the job asks the back end again instead of installing a made-up list.
TEST_F(ConfigTableHostileInputTest, CachedComponentListOfTheWrongShapeReadsAsNone) {
  oem::OemTable table;
  ASSERT_TRUE(table.ok()) << table.open_error();
  const std::string comp = R"("name":"store","url":"u","md5":"M","version":"1")";
  struct Case {
    std::string value;
    bool read;
    size_t components;
  };
  // Each case is written under its own channel, counting up from 100. An empty components array
  // with a string version reads as an empty list, and 5.0 and 1.0 read as integers. A null, object
  // or missing list reads as none. So does a negative size, a string type or a type of 2^32 + 1,
  // or a component without name, url, md5 and version. A null exp_id, a numeric version or a
  // top-level array also read as none.
  const Case cases[] = {
      {R"({"version":"1","components":[]})", true, 0},
      {R"({"version":"1","exp_id":"e","components":[{"size":5,"type":1,)" + comp + "}]}", true, 1},
      {R"({"version":"1","components":[{"size":0,"type":-1,)" + comp + "}]}", true, 1},
      {R"({"version":"1","components":null})", false, 0},
      {R"({"version":"1","components":{}})", false, 0},
      {R"({"version":"1","components":{"a":{"size":5,"type":1,)" + comp + "}}}", false, 0},
      {R"({"version":"1"})", false, 0},
      {R"({"version":"1","components":[{"size":-5,"type":1,)" + comp + "}]}", false, 0},
      {R"({"version":"1","components":[{"size":5.0,"type":1.0,)" + comp + "}]}", true, 1},
      {R"({"version":"1","components":[{"size":-5.0,"type":1,)" + comp + "}]}", false, 0},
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
  // A name that is not a plain file name makes the whole list unreadable, whichever place it
  // takes in the list.
  const std::string ok_comp = R"({"size":5,"type":1,)" + comp + "}";
  // These names are JSON text, so each doubled backslash is one backslash. They are paths with
  // separators or drive letters, the dot names, the empty name, a reserved device name, a trailing
  // dot, a wildcard and a control character. Each is tried alone and after a valid component.
  for (const char* name : {R"(..\\..\\Users\\user\\victim)", R"(C:\\Windows\\evil)", R"(\\\\?\\C:\\x)",
                           R"(Z:\\tmp\\victim)", "a/b", "..", ".", "", "NUL", "store.", "a*b", "a\\u0001b"}) {
    const std::string bad = R"({"size":5,"type":2,"name":")" + std::string(name) + R"(","url":"u","md5":"M","version":"1"})";
    const std::string lists[] = {R"({"version":"1","components":[)" + bad + "]}",
                                 R"({"version":"1","components":[)" + ok_comp + "," + bad + "]}"};
    for (const auto& list : lists) {
      ASSERT_TRUE(table.Set({oem::ClientUpdateInfoKey(channel), list, false, ""}));
      EXPECT_FALSE(table.GetClientUpdateInfo(channel).has_value()) << list;
      ++channel;
    }
  }
}

// A component's "size" and "type" over the edges of outside numbers: the back end's answer
// and the cached row read them alike, as any JSON number whose value fits (a float cut toward
// zero, as the other number fields read one), or refuse the whole list. A size fits in 0 to
// 2^63 - 1, the most bytes a file can have (the list's other component has none, so the
// sizes' total is the size itself).
TEST(ComponentNumbers, SizeAndTypeAreNumbersThatFitInTheAnswerAndInTheCache) {
  struct Edge {
    const char* text;
    std::optional<uint64_t> size;
    std::optional<int32_t> type;
  };
  // A size must fit 0 to 2^63 - 1 and a type must fit int32. Floats are cut toward zero, so 1.5
  // gives 1 and -0.5 gives 0 for both, while -1.0 fits only the type. 9223372036854774784.0, the
  // largest double below 2^63, is kept, but 2^63 itself is refused. 2147483648 is 2^31, one past
  // INT32_MAX.
  const Edge edges[] = {
      {"0", 0u, 0},
      {"2147483647", 2147483647u, INT32_MAX},
      {"2147483648", 2147483648u, std::nullopt},
      {"4294967298", 4294967298u, std::nullopt},
      {"-1", std::nullopt, -1},
      {"-2147483649", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807u, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1e30", std::nullopt, std::nullopt},
      {"5.0", 5u, 5},
      {"123.0", 123u, 123},
      {"1.5", 1u, 1},
      {"-0.5", 0u, 0},
      {"-1.0", std::nullopt, -1},
      {"2147483648.0", 2147483648u, std::nullopt},
      {"-2147483648.0", std::nullopt, INT32_MIN},
      {"9223372036854774784.0", 9223372036854774784u, std::nullopt},
      {"9223372036854775808.0", std::nullopt, std::nullopt},
      {"18446744073709551616.0", std::nullopt, std::nullopt},
      {"-1e30", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  // The first component has size 0 and type 1, so the second one's size is also the total. The
  // edge text goes into the second component's size (with type 2) or its type (with size 9).
  const auto list = [](const std::string& size, const std::string& type) {
    return R"({"version":"1","components":[{"size":0,"type":1,"name":"store","url":"u","md5":"M","version":"1"},)"
           R"({"size":)" + size + R"(,"type":)" + type + R"(,"name":"engine","url":"u","md5":"M","version":"1"}]})";
  };
  for (const auto& e : edges) {
    for (const bool is_size : {true, false}) {
      SCOPED_TRACE(std::string(is_size ? "size " : "type ") + e.text);
      const std::string text = is_size ? list(e.text, "2") : list("9", e.text);
      const bool want = is_size ? e.size.has_value() : e.type.has_value();
      data::ClientUpdateInfo answer;
      bool answer_read = true;
      // The answer path throws a json exception to refuse a list, while the cached path returns no
      // value.
      try {
        ClientUpdateInfoFromJson(nlohmann::json::parse(text), answer);
      } catch (const nlohmann::json::exception&) {
        answer_read = false;
      }
      const auto cached = ParseClientUpdateInfo(text);
      EXPECT_EQ(answer_read, want);
      EXPECT_EQ(cached.has_value(), want);
      // When both paths read the list, the second component's numbers must match between them.
      if (!want || !cached) continue;
      ASSERT_EQ(cached->components.size(), 2u);
      EXPECT_EQ(cached->components[1].size, is_size ? *e.size : 9u);
      EXPECT_EQ(cached->components[1].type, is_size ? 2 : *e.type);
      EXPECT_EQ(answer.components[1].size, cached->components[1].size);
      EXPECT_EQ(answer.components[1].type, cached->components[1].type);
    }
  }
}

// Component names are held to the Windows name table, as the archive kit's entry names are.
TEST(ComponentNames, AreTheWindowsSafeNames) {
  // Each name in the shared table must be accepted exactly when its case is marked as allowed.
  for (const auto& c : testing_support::kWindowsNameCases)
    EXPECT_EQ(data::ComponentName::Parse(c.name).has_value(), c.safe) << c.name;
}

}  // namespace
