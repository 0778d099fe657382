/*
 * Opens SQLite files through the SQLiteCpp wrapper and runs keyed REPLACE, SELECT and DELETE
 * statements on the configs and install_states tables. The SqliteDatabase constructor turns any
 * exception from Open into a null db_ plus an error text. Each table method checks db_ first and
 * catches its own exceptions, so callers see false, nullopt or nothing. ConfigTable enciphers
 * json_data in Set and deciphers it in ReadRow with the same key: the set key, or else the device
 * identifier.
 */
#include "src/config_table/config_table.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/text/cipher.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "src/base/text/json.h"
#include "src/product_env/product_env.h"

SqliteDatabase::SqliteDatabase(const std::string& path, const std::string& create_statement) {
  try {
    Open(path, create_statement);
  } catch (const std::exception& e) {
    db_.reset();
    open_error_ = e.what();
  }
}

SqliteDatabase::~SqliteDatabase() = default;

void SqliteDatabase::Open(const std::string& path, const std::string& create_statement) {
  platform::CreateDirectories(platform::ParentPath(path));  // an error shows at the open
  auto db = std::make_shared<SQLite::Database>(platform::HostPath(path),
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0);
  db->exec(create_statement);
  db->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
  db_ = std::move(db);
  open_error_.clear();
}

std::string LocalDbFolder() { return ProductEnv::Instance().GetAppDataSubdir(4, true); }

namespace config_table {

const char* const kConfigsCreateStatement =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) "
    "unique,value TEXT,encrypt int,json_data TEXT)";

std::string ConfigsDbPath() { return platform::JoinPath(LocalDbFolder(), "Configs.db"); }

ConfigTable::ConfigTable(const std::string& path)
    : SqliteDatabase(path, kConfigsCreateStatement) {}

std::string ConfigTable::CipherKey() const {
  // The key is read again at each Set and ReadRow. A row enciphered before set_cipher_key changes
  // the key is therefore deciphered with the new key.
  return cipher_key_.empty() ? TolvexClient::TolvexDeviceId() : cipher_key_;
}

bool ConfigTable::Set(const ConfigRecord& record) {
  if (!db_) return false;
  try {
    // REPLACE removes a row whose unique key already exists and inserts a new one, so Set both
    // creates and overwrites. Only json_data is enciphered; key and value are stored as plain
    // text.
    SQLite::Statement st(*db_, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    st.bind(1, record.key);
    st.bind(2, record.value);
    st.bind(3, record.encrypt ? 1 : 0);
    if (record.encrypt)
      st.bind(4, base::XxteaEncryptToBase64(CipherKey(), record.json_data));
    else
      st.bind(4, record.json_data);
    st.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ConfigRecord> ConfigTable::Get(const std::string& key) {
  if (key.empty() || !db_) return std::nullopt;
  try {
    // SELECT * returns id as column 0, which is why ReadRow reads columns 1 to 4. At most one row
    // can match because key is unique.
    SQLite::Statement st(*db_, "SELECT * FROM configs where key=?");
    st.bind(1, key);
    if (!st.executeStep()) return std::nullopt;
    return ReadRow(st);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Remove(const std::string& key) {
  if (key.empty() || !db_) return;
  try {
    SQLite::Statement st(*db_, "DELETE FROM configs where key=?");
    st.bind(1, key);
    st.exec();
  } catch (const std::exception&) {
  }
}

ConfigRecord ConfigTable::ReadRow(SQLite::Statement& st) {
  ConfigRecord r;
  r.key = st.getColumn(1).getString();
  r.value = st.getColumn(2).getString();
  // Any nonzero stored integer counts as enciphered, and only then is the Base64 text deciphered.
  r.encrypt = st.getColumn(3).getInt() != 0;
  r.json_data = st.getColumn(4).getString();
  if (r.encrypt) r.json_data = base::XxteaDecryptFromBase64(CipherKey(), r.json_data);
  return r;
}

}  // namespace config_table

const char* const kInstallStatesCreateStatement =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name "
    "varchar(256) unique,install_state TEXT)";

std::unique_ptr<SqliteDatabase> OpenInstallStatesDb() {
  return std::make_unique<SqliteDatabase>(platform::JoinPath(LocalDbFolder(), "install_states.db"),
                                          kInstallStatesCreateStatement);
}

bool SaveInstallState(SqliteDatabase& db, const std::string& package_name,
                      const nlohmann::json& status) {
  // A database that failed to open gives false without any SQLite call. Otherwise the status
  // replaces the package's earlier row.
  if (!db.ok()) return false;
  try {
    SQLite::Statement st(*db.database(),
                         "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    st.bind(1, package_name);
    st.bind(2, base::DumpJson(status));
    st.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
