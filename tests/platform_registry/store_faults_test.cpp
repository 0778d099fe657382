// The registry store when it fails: a database that cannot be opened is told to the sink
// once until it opens again, and key rows that do not fit their parent (inserted with SQL
// into a real registry.db) are passed over by enumeration, and keep a tree deletion from
// reporting success while they lie under the tree.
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

// Records what the registry tells its sink, for one test.
class StoreFailureTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { Listen(); }
  void TearDown() override { platform::SetRegStoreFailureSink(nullptr); }

  void Listen() {
    platform::SetRegStoreFailureSink(
        [this](const std::string& path, const std::string& error) { told_.emplace_back(path, error); });
  }
  // The store's files (with its journal), and a folder in the database's place.
  static void PutFolderAtTheStore(const std::string& root) {
    for (const char* name : {"/registry.db", "/registry.db-wal", "/registry.db-shm"})
      std::filesystem::remove_all(root + name);
    std::filesystem::create_directory(root + "/registry.db");
  }

  // Calls of every kind, each of which needs the store.
  static void UseTheRegistry() {
    EXPECT_EQ(platform::RegCreateKey(kHive, "Software\\Faults"), platform::kErrorRegistryIo);
    EXPECT_EQ(platform::RegWriteString(kHive, "Software\\Faults", "v", "x"), platform::kErrorRegistryIo);
    EXPECT_EQ(platform::RegReadString(kHive, "Software\\Faults", "v"), std::nullopt);
    std::string name;
    EXPECT_EQ(platform::RegEnumKey(kHive, "Software", 0, &name), platform::kErrorRegistryIo);
    EXPECT_EQ(platform::RegDeleteKey(kHive, "Software\\Faults"), platform::kErrorRegistryIo);
  }

  std::vector<std::pair<std::string, std::string>> told_;
};

TEST_F(StoreFailureTest, AStoreThatCannotBeOpenedIsToldOnceUntilItOpensAgain) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    // Makes the store of the root at `root` unopenable; returns that root.
    std::function<std::string(const std::string& root)> spoil;
    // Lets it open again.
    std::function<void(const std::string& root)> mend;
  };
  const std::string padded = machine_.host() + "/" + std::string(200, 'p') + "/" + std::string(200, 'p') + "/" +
                             std::string(200, 'p');
  const Case cases[] = {
      {"registry.db is a folder",
       [](const std::string& root) {
         PutFolderAtTheStore(root);
         return root;
       },
       [](const std::string& root) { fs::remove(root + "/registry.db"); }},
      // SQLite takes no file path longer than 512 characters.
      {"a root path of more than 600 characters",
       [&](const std::string&) { return padded; },
       [&](const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    told_.clear();
    ASSERT_EQ(platform::RegCreateKey(kHive, "Software\\Before"), 0u);  // opened before it fails
    const std::string root = c.spoil(machine_.host());
    platform::UseMachineRoot(root);
    const std::string file = root + "/registry.db";

    UseTheRegistry();
    UseTheRegistry();
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_EQ(told_[0].first, file);
    EXPECT_EQ(told_[0].second, "unable to open database file (SQLite 14)");

    // Once the store opens it works, and a later failure is told again.
    platform::UseMachineRoot(machine_.host());
    c.mend(machine_.host());
    EXPECT_EQ(platform::RegWriteString(kHive, "Software\\After", "v", "x"), 0u);
    EXPECT_EQ(platform::RegReadString(kHive, "Software\\After", "v"), "x");
    c.spoil(machine_.host());
    platform::UseMachineRoot(root);
    UseTheRegistry();
    EXPECT_EQ(told_.size(), 2u);

    platform::UseMachineRoot(machine_.host());
    c.mend(machine_.host());
  }
}

TEST_F(StoreFailureTest, NothingIsToldOrCountedAsToldWithoutASink) {
  platform::SetRegStoreFailureSink(nullptr);
  PutFolderAtTheStore(machine_.host());
  UseTheRegistry();
  Listen();
  UseTheRegistry();
  EXPECT_EQ(told_.size(), 1u);
  std::filesystem::remove(machine_.host() + "/registry.db");
}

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

// Enumeration passes over a row that does not fit its parent. A tree deletion removes the
// tree when no such row lies under it, and fails, leaving the row's key readable, when one
// does: the key it names still opens.
TEST_F(DamagedRowTest, EnumerationPassesOverTheRowAndTreeDeletionFailsWhileItLiesUnderTheTree) {
  constexpr const char* kTree = "HKLM\\SOFTWARE\\TREE";
  struct Case {
    const char* what;
    const char* path;  // none: no damaged row, a clean tree
    const char* name;
    const char* readable;  // the key by which the damaged row still opens after a deletion, or none
  };
  const Case cases[] = {
      {"a clean tree", nullptr, nullptr, nullptr},
      {"path shorter than its parent's", "HKLM\\ODD", "Odd", nullptr},
      {"path under another key", "HKLM\\SOFTWARE\\ELSEWHERE\\ODD", "Odd", nullptr},
      {"path beside the tree's, sharing its start", "HKLM\\SOFTWARE\\TREEX", "TreeX", nullptr},
      {"path two levels down", "HKLM\\SOFTWARE\\TREE\\A\\ODD", "Odd", "Software\\Tree\\A\\Odd"},
      {"path one level down but not its name", "HKLM\\SOFTWARE\\TREE\\C", "Other", "Software\\Tree\\C"},
      {"empty name", "HKLM\\SOFTWARE\\TREE\\C", "", "Software\\Tree\\C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.path) ASSERT_EQ(Sql("INSERT INTO keys(path, parent, name) VALUES(?1, ?2, ?3)", {c.path, kTree, c.name}), 1);

    std::vector<std::string> listed;
    std::string name;
    uint32_t i = 0, e = 0;
    while ((e = platform::RegEnumKey(kHive, "Software\\Tree", i++, &name)) == 0) listed.push_back(name);
    EXPECT_EQ(e, platform::kErrorNoMoreItems);
    EXPECT_EQ(listed, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(platform::RegSubKeys(kHive, "Software\\Tree"), listed);

    EXPECT_EQ(base::DeleteRegKeyTree(kHive, "Software\\Tree"), c.readable == nullptr);
    if (c.readable) {
      EXPECT_TRUE(platform::RegKeyExists(kHive, c.readable));
      EXPECT_TRUE(platform::RegKeyExists(kHive, "Software\\Tree"));
    } else {
      for (const char* key : {"Software\\Tree", "Software\\Tree\\A", "Software\\Tree\\A\\Deep", "Software\\Tree\\B"})
        EXPECT_FALSE(platform::RegKeyExists(kHive, key)) << key;
    }
    // The row that fits nothing was left as it was.
    if (c.path) EXPECT_EQ(Sql("DELETE FROM keys WHERE path=?1 AND parent=?2", {c.path, kTree}), 1);
    Sql("DELETE FROM keys WHERE path LIKE 'HKLM\\SOFTWARE\\TREE%'", {});
    Sql("DELETE FROM vals WHERE key LIKE 'HKLM\\SOFTWARE\\TREE%'", {});
    EXPECT_EQ(platform::RegSubKeys(kHive, "Software"), std::vector<std::string>{"Classes"});
  }
}

// A product's tree whose settings key has only its stored name damaged (its path, parent
// and values intact): the deletion fails, for the settings still read.
TEST_F(DamagedRowTest, ATreeDeletionFailsWhileADamagedSubKeysValuesStillRead) {
  ASSERT_EQ(platform::RegWriteString(kHive, "Software\\Product\\Settings", "InstallDir", "C:\\P"), 0u);
  ASSERT_EQ(platform::RegWriteString(kHive, "Software\\Product", "Version", "1.0"), 0u);
  ASSERT_EQ(Sql("UPDATE keys SET name='Damaged' WHERE path='HKLM\\SOFTWARE\\PRODUCT\\SETTINGS'", {}), 1);

  EXPECT_FALSE(base::DeleteRegKeyTree(kHive, "Software\\Product"));
  EXPECT_EQ(platform::RegDeleteKey(kHive, "Software\\Product"), platform::kErrorAccessDenied);
  EXPECT_TRUE(platform::RegKeyExists(kHive, "Software\\Product"));
  EXPECT_EQ(platform::RegReadString(kHive, "Software\\Product\\Settings", "InstallDir"), "C:\\P");

  // Mended, the same deletion removes the whole tree.
  ASSERT_EQ(Sql("UPDATE keys SET name='Settings' WHERE path='HKLM\\SOFTWARE\\PRODUCT\\SETTINGS'", {}), 1);
  EXPECT_TRUE(base::DeleteRegKeyTree(kHive, "Software\\Product"));
  for (const char* key : {"Software\\Product", "Software\\Product\\Settings"})
    EXPECT_FALSE(platform::RegKeyExists(kHive, key)) << key;
  EXPECT_EQ(platform::RegReadString(kHive, "Software\\Product\\Settings", "InstallDir"), std::nullopt);
}

}  // namespace
