// Local SQLite tables shared with the product's other programs, in the application-data
// "db" folder: "Configs.db" and "OTable.db" (table "configs", key/value rows with an
// optionally enciphered JSON column) and "install_states.db" (the last install status per
// package).
//
// A SqliteDatabase opens its file when constructed (WAL journal, full synchronisation,
// busy timeout 0, so a write that meets another program's lock fails at once) and keeps it
// open for its lifetime. A file that cannot be opened or created, is locked or is not a
// database leaves the object without a database: `ok()` is false, `open_error()` says why,
// and every table operation then returns its "nothing" result. Nothing throws out of these
// classes. One object is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  // Opens (creating when missing) the file at the Windows path and runs `create_statement`.
  SqliteDatabase(const std::string& path, const std::string& create_statement);
  virtual ~SqliteDatabase();

  bool ok() const { return db_ != nullptr; }
  const std::string& open_error() const { return open_error_; }
  const std::shared_ptr<SQLite::Database>& database() const { return db_; }

  // Creates the folder, opens the file and its table, sets the pragmas. Raises the SQLite
  // wrapper's exception on failure; the constructor catches it.
  void Open(const std::string& path, const std::string& create_statement);

 protected:
  std::shared_ptr<SQLite::Database> db_;
  std::string open_error_;
};

// "db" folder of the product's application data, created when missing.
std::string LocalDbFolder();

namespace config_table {

struct ConfigRecord {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // always deciphered in memory
};

extern const char* const kConfigsCreateStatement;

class ConfigTable : public SqliteDatabase {
 public:
  explicit ConfigTable(const std::string& path);
  // Key text of the stored-value cipher (the device identifier when not set).
  void set_cipher_key(std::string key) { cipher_key_ = std::move(key); }

  bool Set(const ConfigRecord& record);
  std::optional<ConfigRecord> Get(const std::string& key);
  void Remove(const std::string& key);

 protected:
  virtual ConfigRecord ReadRow(SQLite::Statement& statement);
  std::string CipherKey() const;

 private:
  std::string cipher_key_;
};

// "Configs.db" in the "db" folder.
std::string ConfigsDbPath();

}  // namespace config_table

extern const char* const kInstallStatesCreateStatement;
// "install_states.db" in the "db" folder with its table.
std::unique_ptr<SqliteDatabase> OpenInstallStatesDb();
// Stores the status (compact JSON) under its package name; false when no database is held
// or any error occurred (a lock held by another program included).
bool SaveInstallState(SqliteDatabase& db, const std::string& package_name,
                      const nlohmann::json& status);
