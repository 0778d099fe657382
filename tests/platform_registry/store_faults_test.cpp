// The registry store when it fails: key rows that do not fit their parent (inserted with SQL
// into a real registry.db) are passed over by enumeration and by tree deletion.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/machine.h"
#include "platform/registry/registry.h"
#include "src/base/registry/registry.h"
#include "tests/support/machine_fixture.h"

namespace {

constexpr platform::RegHive kHive = platform::RegHive::kLocalMachine;

// A real registry.db with the tree "Software\Tree" = {A {Deep}, B} under HKLM, and one more
// row under Tree that does not fit it, written with SQL as a damaged store would hold it.
class DamagedRowTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    for (const char* key : {"Software\\Tree\\A\\Deep", "Software\\Tree\\B"})
      ASSERT_EQ(platform::RegWriteString(kHive, key, "v", key), 0u);
  }
  // Runs one statement on the store with text parameters, as another program would; the
  // number of rows it changed.
  int Sql(const char* statement, const std::vector<std::string>& texts) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    int changed = -1;
    if (sqlite3_open((machine_.host() + "/registry.db").c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, statement, -1, &st, nullptr) == SQLITE_OK) {
      for (size_t i = 0; i < texts.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_DONE) changed = sqlite3_changes(db);
    }
    if (changed < 0) ADD_FAILURE() << statement << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return changed;
  }
};

TEST_F(DamagedRowTest, EnumerationAndTreeDeletionGoOnOverTheRest) {
  constexpr const char* kTree = "HKLM\\SOFTWARE\\TREE";
  struct Case {
    const char* what;
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"path shorter than its parent's", "HKLM\\ODD", "Odd"},
      {"path under another key", "HKLM\\SOFTWARE\\ELSEWHERE\\ODD", "Odd"},
      {"path two levels down", "HKLM\\SOFTWARE\\TREE\\A\\ODD", "Odd"},
      {"path one level down but not its name", "HKLM\\SOFTWARE\\TREE\\C", "Other"},
      {"empty name", "HKLM\\SOFTWARE\\TREE\\C", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_EQ(Sql("INSERT INTO keys(path, parent, name) VALUES(?1, ?2, ?3)", {c.path, kTree, c.name}), 1);

    std::vector<std::string> listed;
    std::string name;
    uint32_t i = 0, e = 0;
    while ((e = platform::RegEnumKey(kHive, "Software\\Tree", i++, &name)) == 0) listed.push_back(name);
    EXPECT_EQ(e, platform::kErrorNoMoreItems);
    EXPECT_EQ(listed, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(platform::RegSubKeys(kHive, "Software\\Tree"), listed);

    EXPECT_TRUE(base::DeleteRegKeyTree(kHive, "Software\\Tree"));
    for (const char* key : {"Software\\Tree", "Software\\Tree\\A", "Software\\Tree\\A\\Deep", "Software\\Tree\\B"})
      EXPECT_FALSE(platform::RegKeyExists(kHive, key)) << key;
    EXPECT_EQ(platform::RegSubKeys(kHive, "Software"), std::vector<std::string>{"Classes"});
    // The row that fits nothing was left as it was.
    EXPECT_EQ(Sql("DELETE FROM keys WHERE path=?1 AND parent=?2", {c.path, kTree}), 1);
  }
}

}  // namespace
