#include "platform/registry/registry.h"

#include <locale.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/unicode.h"

namespace platform {

namespace {

// Upper-case form of a name, the way the registry compares names (simple one-to-one case
// mapping of each character).
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < name.size();) {
    char32_t cp = NextCodePoint(name, &i);
    if (cp < 0x80) {
      if (cp >= 'a' && cp <= 'z') cp -= 32;
    } else if (loc) {
      cp = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), loc));
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Key paths.

// A key as stored: its names from the hive down ("HKLM", "SOFTWARE", "Veltrix").
using Names = std::vector<std::string>;

Names SplitKey(std::string_view key) {
  Names out;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) out.emplace_back(key.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Names HiveNames(RegHive hive, bool user_classes) {
  switch (hive) {
    case RegHive::kLocalMachine: return {"HKLM"};
    case RegHive::kCurrentUser: return {"HKCU"};
    case RegHive::kClassesRoot:
      if (user_classes) return {"HKCU", "Software", "Classes"};
      return {"HKLM", "SOFTWARE", "Classes"};
  }
  return {"HKLM"};
}

Names FullNames(RegHive hive, std::string_view key, bool user_classes = false) {
  Names n = HiveNames(hive, user_classes);
  for (auto& part : SplitKey(key)) n.push_back(std::move(part));
  return n;
}

std::string FoldedPath(const Names& names, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < names.size(); ++i) {
    if (i) out.push_back('\\');
    out += FoldName(names[i]);
  }
  return out;
}

std::string FoldedPath(const Names& names) { return FoldedPath(names, names.size()); }

bool WritesMachineHive(RegHive hive) { return hive != RegHive::kCurrentUser; }

// ---------------------------------------------------------------------------------------
// The database. One connection per process, guarded by a mutex; it is reopened when the
// machine root changes, when the file was replaced, and in a child after fork (a connection
// must never be used across fork, so the parent's is abandoned, not closed).

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  path TEXT PRIMARY KEY,      -- upper-case full path, "HKLM\SOFTWARE\VELTRIX"
  parent TEXT NOT NULL,       -- upper-case path of the parent, '' for a hive
  name TEXT NOT NULL          -- the key's own name as created
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, path);
CREATE TABLE IF NOT EXISTS vals(
  seq INTEGER PRIMARY KEY,    -- order of first setting, the enumeration order
  key TEXT NOT NULL,          -- upper-case full path of the key
  fold TEXT NOT NULL,         -- upper-case name
  name TEXT NOT NULL,         -- name as first set
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold)
);
INSERT OR IGNORE INTO keys VALUES('HKLM', '', 'HKLM');
INSERT OR IGNORE INTO keys VALUES('HKCU', '', 'HKCU');
INSERT OR IGNORE INTO keys VALUES('HKLM\SOFTWARE', 'HKLM', 'SOFTWARE');
INSERT OR IGNORE INTO keys VALUES('HKLM\SOFTWARE\CLASSES', 'HKLM\SOFTWARE', 'Classes');
INSERT OR IGNORE INTO keys VALUES('HKCU\SOFTWARE', 'HKCU', 'Software');
INSERT OR IGNORE INTO keys VALUES('HKCU\SOFTWARE\CLASSES', 'HKCU\SOFTWARE', 'Classes');
)sql";

constexpr int kBusyTimeoutMs = 10000;
constexpr int kAttempts = 200;

struct Store {
  std::mutex mu;
  sqlite3* db = nullptr;
  std::string file;
  dev_t dev = 0;
  ino_t ino = 0;
  pid_t pid = 0;
  int last_rc = SQLITE_OK;  // first failing result code of the current attempt
  // The file whose failure to open the sink was told of; cleared when a file opens, so a
  // store that recovers and fails again is told again.
  std::string failure_told;
};

Store& S() {
  static Store* s = new Store;  // never destroyed: threads may still call at exit
  return *s;
}

// The sink has its own lock, taken after the store's and never held while the sink runs.
struct FailureSink {
  std::mutex mu;
  RegStoreFailureSink sink;  // guarded by mu
};

FailureSink& Sink() {
  static FailureSink* f = new FailureSink;
  return *f;
}

bool HasSink() {
  std::lock_guard lk(Sink().mu);
  return static_cast<bool>(Sink().sink);
}

// A failure to open, waiting to be told once the store's lock is released.
struct OpenFailure {
  std::string file;
  std::string error;
};

void Tell(const OpenFailure& failure) {
  RegStoreFailureSink sink;
  {
    std::lock_guard lk(Sink().mu);
    sink = Sink().sink;
  }
  if (sink) sink(failure.file, failure.error);
}

// SQLite's message and extended code for `rc`, from the connection when it has one.
std::string SqliteError(sqlite3* db, int rc) {
  if (db && sqlite3_errcode(db) != SQLITE_OK)
    return fmt::format("{} (SQLite {})", sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  return fmt::format("{} (SQLite {})", sqlite3_errstr(rc), rc);
}

bool IsBusy(int rc) {
  int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void Note(Store& s, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE && s.last_rc == SQLITE_OK)
    s.last_rc = rc;
}

int Exec(Store& s, const char* sql) {
  int rc = sqlite3_exec(s.db, sql, nullptr, nullptr, nullptr);
  Note(s, rc);
  return rc;
}

void Close(Store& s) {
  if (s.db && s.pid == ::getpid()) sqlite3_close_v2(s.db);
  s.db = nullptr;
}

// Opens (or keeps) the connection for the current root. Returns an SQLite result code; on
// failure `failure` gets the file and SQLite's error.
int Open(Store& s, OpenFailure* failure) {
  std::string root = MachineRoot();
  std::string file = root + "/registry.db";
  struct stat st{};
  bool exists = ::stat(file.c_str(), &st) == 0;
  if (s.db && s.pid == ::getpid() && s.file == file && exists && st.st_dev == s.dev &&
      st.st_ino == s.ino)
    return SQLITE_OK;
  if (s.pid != ::getpid()) s.db = nullptr;  // inherited through fork: abandon
  Close(s);
  if (!exists) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *failure = {file, SqliteError(db, rc)};
    if (db) sqlite3_close_v2(db);
    return rc;
  }
  ::chmod(file.c_str(), 0600);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  s.db = db;
  s.pid = ::getpid();
  s.file = file;
  s.last_rc = SQLITE_OK;
  rc = Exec(s, "PRAGMA journal_mode=WAL");
  if (rc == SQLITE_OK) rc = Exec(s, "PRAGMA synchronous=NORMAL");
  if (rc == SQLITE_OK) rc = Exec(s, "BEGIN IMMEDIATE");
  if (rc == SQLITE_OK) {
    rc = Exec(s, kSchema);
    if (rc == SQLITE_OK)
      rc = Exec(s, "COMMIT");
    else
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK && ::stat(file.c_str(), &st) != 0) rc = SQLITE_CANTOPEN;
  if (rc != SQLITE_OK) {
    *failure = {file, SqliteError(s.db, rc)};
    Close(s);
    return rc;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.failure_told.clear();
  return SQLITE_OK;
}

class Stmt {
 public:
  Stmt(Store& s, const char* sql) : s_(s) {
    int rc = sqlite3_prepare_v2(s.db, sql, -1, &st_, nullptr);
    Note(s, rc);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Text(int i, std::string_view t) {
    if (st_) sqlite3_bind_text(st_, i, t.empty() ? "" : t.data(), static_cast<int>(t.size()),
                               SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int i, std::string_view b) {
    if (st_) sqlite3_bind_blob(st_, i, b.empty() ? "" : b.data(), static_cast<int>(b.size()),
                               SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // true: a row; false: done or failed (the failure is noted in the store).
  bool Step() {
    if (!st_) return false;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    Note(s_, rc);
    return false;
  }
  std::string ColText(int c) {
    const unsigned char* p = sqlite3_column_text(st_, c);
    int n = sqlite3_column_bytes(st_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  std::string ColBlob(int c) {
    const void* p = sqlite3_column_blob(st_, c);
    int n = sqlite3_column_bytes(st_, c);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
  }
  int64_t ColInt(int c) { return sqlite3_column_int64(st_, c); }

 private:
  Store& s_;
  sqlite3_stmt* st_ = nullptr;
};

// Runs `fn` in one transaction (IMMEDIATE for writes), again from the start while the
// database is busy. `fn` returns a Win32 code; a write whose result is not 0 is rolled back.
// A failure to open that the sink has not been told of yet goes to `untold`.
template <class F>
uint32_t RunLocked(Store& s, bool write, F&& fn, std::optional<OpenFailure>* untold) {
  std::lock_guard lk(s.mu);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(5 + attempt % 20));
    OpenFailure failure;
    int rc = Open(s, &failure);
    if (rc != SQLITE_OK) {
      if (IsBusy(rc)) continue;
      if (s.failure_told != failure.file && HasSink()) {
        s.failure_told = failure.file;
        *untold = std::move(failure);
      }
      return kErrorRegistryIo;
    }
    s.last_rc = SQLITE_OK;
    if (Exec(s, write ? "BEGIN IMMEDIATE" : "BEGIN") != SQLITE_OK) {
      if (IsBusy(s.last_rc)) continue;
      return kErrorRegistryIo;
    }
    uint32_t result = fn(s);
    if (s.last_rc != SQLITE_OK) {
      int failed = s.last_rc;
      sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (IsBusy(failed)) continue;
      return kErrorRegistryIo;
    }
    if (write && result != kErrorSuccess) {
      sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
      return result;
    }
    if (Exec(s, "COMMIT") != SQLITE_OK) {
      int failed = s.last_rc;
      sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (IsBusy(failed)) continue;
      return kErrorRegistryIo;
    }
    return result;
  }
  return kErrorRegistryIo;
}

template <class F>
uint32_t Run(bool write, F&& fn) {
  std::optional<OpenFailure> untold;
  uint32_t result = RunLocked(S(), write, std::forward<F>(fn), &untold);
  if (untold) Tell(*untold);
  return result;
}

bool KeyExistsIn(Store& s, const std::string& folded) {
  Stmt q(s, "SELECT 1 FROM keys WHERE path=?1");
  q.Text(1, folded);
  return q.Step();
}

// Creates the key and its missing parents; `created` tells whether the last one was new.
void CreateIn(Store& s, const Names& names, bool* created) {
  bool last_new = false;
  std::string parent;
  for (size_t i = 1; i <= names.size(); ++i) {
    std::string path = FoldedPath(names, i);
    Stmt ins(s, "INSERT OR IGNORE INTO keys(path, parent, name) VALUES(?1, ?2, ?3)");
    ins.Text(1, path).Text(2, parent).Text(3, names[i - 1]);
    ins.Step();
    last_new = sqlite3_changes(s.db) > 0;
    parent = path;
  }
  if (created) *created = last_new;
}

struct Child {
  std::string fold;
  std::string name;
};

// The sub-keys of a key. A row is one only when its path is the parent's, a separator and
// what the row's own name folds to, so that each name listed opens the key it names. A row
// that does not fit (written inconsistently, or found through a damaged index) is left out:
// its name would open nothing, or the parent itself, and a tree deletion that enumerates
// would never get past it.
std::vector<Child> ChildrenIn(Store& s, const std::string& folded) {
  std::vector<Child> out;
  Stmt q(s, "SELECT path, name FROM keys WHERE parent=?1 ORDER BY path");
  q.Text(1, folded);
  while (q.Step()) {
    std::string path = q.ColText(0);
    std::string name = q.ColText(1);
    if (path.size() <= folded.size() + 1 || path.compare(0, folded.size(), folded) != 0 ||
        path[folded.size()] != '\\')
      continue;
    std::string fold = path.substr(folded.size() + 1);
    if (FoldName(name) != fold) continue;
    out.push_back({std::move(fold), std::move(name)});
  }
  return out;
}

// Whether any key row's path starts with the key's path and a separator, whatever its
// parent and name say. The paths under "X" are those from "X\" up to "X]" (the character
// after the separator), which the primary key finds as a range.
bool HasRowsUnder(Store& s, const std::string& folded) {
  Stmt q(s, "SELECT 1 FROM keys WHERE path>=?1 AND path<?2 LIMIT 1");
  q.Text(1, folded + '\\').Text(2, folded + static_cast<char>('\\' + 1));
  return q.Step();
}

struct StoredValue {
  std::string fold;
  RegValue value;
};

std::vector<StoredValue> ValuesIn(Store& s, const std::string& folded) {
  std::vector<StoredValue> out;
  Stmt q(s, "SELECT fold, name, type, data FROM vals WHERE key=?1 ORDER BY seq");
  q.Text(1, folded);
  while (q.Step()) {
    out.push_back({q.ColText(0),
                   RegValue{q.ColText(1), static_cast<uint32_t>(q.ColInt(2)), q.ColBlob(3)}});
  }
  return out;
}

// The folded paths a read of (hive, key) looks at, the preferred one first.
std::vector<std::string> ReadPaths(RegHive hive, std::string_view key) {
  if (hive == RegHive::kClassesRoot)
    return {FoldedPath(FullNames(hive, key, true)), FoldedPath(FullNames(hive, key, false))};
  return {FoldedPath(FullNames(hive, key))};
}

// Sub-keys of a key in enumeration order; none when the key is missing. The classes view
// merges both hives, a name present in both appearing once with the user's spelling.
std::optional<std::vector<std::string>> ListSubKeys(Store& s, RegHive hive,
                                                    std::string_view key) {
  bool found = false;
  std::map<std::string, std::string> merged;
  for (const auto& path : ReadPaths(hive, key)) {
    if (!KeyExistsIn(s, path)) continue;
    found = true;
    for (auto& c : ChildrenIn(s, path)) merged.emplace(std::move(c.fold), std::move(c.name));
  }
  if (!found) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (auto& [fold, name] : merged) out.push_back(std::move(name));
  return out;
}

std::optional<std::vector<RegValue>> ListValues(Store& s, RegHive hive, std::string_view key) {
  bool found = false;
  std::set<std::string> seen;
  std::vector<RegValue> out;
  for (const auto& path : ReadPaths(hive, key)) {
    if (!KeyExistsIn(s, path)) continue;
    found = true;
    for (auto& v : ValuesIn(s, path)) {
      if (seen.insert(v.fold).second) out.push_back(std::move(v.value));
    }
  }
  if (!found) return std::nullopt;
  return out;
}

// Windows refuses sub-key paths that begin with a separator; doubled or trailing
// separators are folded away.
bool BadPath(std::string_view key) { return !key.empty() && key.front() == '\\'; }

uint32_t CheckWrite(RegHive hive) {
  if (WritesMachineHive(hive) && !IsElevated()) return kErrorAccessDenied;
  return kErrorSuccess;
}

uint64_t LittleEndian(std::string_view data, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  return v;
}

std::string LittleEndianBytes(uint64_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names of hives and types.

std::optional<RegHive> ParseRegHive(std::string_view name) {
  std::string n = ToUpperAscii(name);
  if (n == "HKLM" || n == "HKEY_LOCAL_MACHINE") return RegHive::kLocalMachine;
  if (n == "HKCU" || n == "HKEY_CURRENT_USER") return RegHive::kCurrentUser;
  if (n == "HKCR" || n == "HKEY_CLASSES_ROOT") return RegHive::kClassesRoot;
  return std::nullopt;
}

std::string RegHiveName(RegHive hive) {
  switch (hive) {
    case RegHive::kLocalMachine: return "HKLM";
    case RegHive::kCurrentUser: return "HKCU";
    case RegHive::kClassesRoot: return "HKCR";
  }
  return "HKLM";
}

std::optional<std::pair<RegHive, std::string>> ParseRegPath(std::string_view full_path) {
  size_t sep = full_path.find('\\');
  auto hive = ParseRegHive(full_path.substr(0, sep));
  if (!hive) return std::nullopt;
  std::string rest = sep == std::string_view::npos ? "" : std::string(full_path.substr(sep + 1));
  std::string key;
  for (const auto& part : SplitKey(rest)) {
    if (!key.empty()) key.push_back('\\');
    key += part;
  }
  return std::make_pair(*hive, key);
}

namespace {
const std::pair<uint32_t, const char*> kTypeNames[] = {
    {kRegNone, "REG_NONE"},   {kRegSz, "REG_SZ"},         {kRegExpandSz, "REG_EXPAND_SZ"},
    {kRegBinary, "REG_BINARY"}, {kRegDword, "REG_DWORD"}, {kRegMultiSz, "REG_MULTI_SZ"},
    {kRegQword, "REG_QWORD"},
};
}  // namespace

std::string RegTypeName(uint32_t type) {
  for (const auto& [t, n] : kTypeNames)
    if (t == type) return n;
  return "REG_" + std::to_string(type);
}

std::optional<uint32_t> ParseRegType(std::string_view name) {
  for (const auto& [t, n] : kTypeNames)
    if (EqualsNoCase(name, n)) return t;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The store.

void SetRegStoreFailureSink(RegStoreFailureSink sink) {
  std::lock_guard lk(Sink().mu);
  Sink().sink = std::move(sink);
}

// ---------------------------------------------------------------------------------------
// The Win32 calls.

uint32_t RegCreateKey(RegHive hive, std::string_view key, bool* created) {
  if (created) *created = false;
  if (BadPath(key)) return kErrorBadPathname;
  if (uint32_t e = CheckWrite(hive)) return e;
  Names names = FullNames(hive, key);
  bool made = false;
  uint32_t r = Run(true, [&](Store& s) {
    CreateIn(s, names, &made);
    return kErrorSuccess;
  });
  if (r == kErrorSuccess && created) *created = made;
  return r;
}

uint32_t RegOpenKey(RegHive hive, std::string_view key, bool for_writing) {
  if (BadPath(key)) return kErrorBadPathname;
  if (for_writing) {
    if (uint32_t e = CheckWrite(hive)) return e;
  }
  std::vector<std::string> paths =
      for_writing ? std::vector<std::string>{FoldedPath(FullNames(hive, key))} : ReadPaths(hive, key);
  bool found = false;
  uint32_t r = Run(false, [&](Store& s) {
    found = false;
    for (const auto& path : paths)
      if (KeyExistsIn(s, path)) found = true;
    return kErrorSuccess;
  });
  if (r != kErrorSuccess) return r;
  return found ? kErrorSuccess : kErrorFileNotFound;
}

bool RegKeyExists(RegHive hive, std::string_view key) { return RegOpenKey(hive, key) == 0; }

uint32_t RegSetValue(RegHive hive, std::string_view key, std::string_view name, uint32_t type,
                     std::string_view data) {
  if (BadPath(key)) return kErrorBadPathname;
  if (uint32_t e = CheckWrite(hive)) return e;
  Names names = FullNames(hive, key);
  std::string folded = FoldedPath(names);
  std::string fold = FoldName(name);
  return Run(true, [&](Store& s) {
    CreateIn(s, names, nullptr);
    Stmt up(s,
            "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    up.Text(1, folded).Text(2, fold).Text(3, name).Int(4, type).Blob(5, data);
    up.Step();
    return kErrorSuccess;
  });
}

uint32_t RegQueryValue(RegHive hive, std::string_view key, std::string_view name,
                       uint32_t* type, std::string* data) {
  if (BadPath(key)) return kErrorBadPathname;
  std::string fold = FoldName(name);
  bool value_found = false;
  uint32_t t = kRegNone;
  std::string d;
  uint32_t r = Run(false, [&](Store& s) {
    value_found = false;
    for (const auto& path : ReadPaths(hive, key)) {
      Stmt q(s, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
      q.Text(1, path).Text(2, fold);
      if (q.Step()) {
        value_found = true;
        t = static_cast<uint32_t>(q.ColInt(0));
        d = q.ColBlob(1);
        break;
      }
    }
    return kErrorSuccess;
  });
  if (r != kErrorSuccess) return r;
  if (!value_found) return kErrorFileNotFound;
  if (type) *type = t;
  if (data) *data = std::move(d);
  return kErrorSuccess;
}

uint32_t RegDeleteValue(RegHive hive, std::string_view key, std::string_view name) {
  if (BadPath(key)) return kErrorBadPathname;
  if (uint32_t e = CheckWrite(hive)) return e;
  std::string folded = FoldedPath(FullNames(hive, key));
  std::string fold = FoldName(name);
  return Run(true, [&](Store& s) {
    Stmt del(s, "DELETE FROM vals WHERE key=?1 AND fold=?2");
    del.Text(1, folded).Text(2, fold);
    del.Step();
    return sqlite3_changes(s.db) > 0 ? kErrorSuccess : kErrorFileNotFound;
  });
}

uint32_t RegDeleteKey(RegHive hive, std::string_view key) {
  if (BadPath(key)) return kErrorBadPathname;
  if (uint32_t e = CheckWrite(hive)) return e;
  if (SplitKey(key).empty()) return kErrorAccessDenied;  // a hive root
  std::string folded = FoldedPath(FullNames(hive, key));
  return Run(true, [&](Store& s) {
    if (!KeyExistsIn(s, folded)) return kErrorFileNotFound;
    // A key with sub-keys stays. Every row whose path lies under the key counts, also one
    // that enumeration passes over as damaged: that key still opens and its values still
    // read, so deleting its parent would report a tree gone that is not.
    if (HasRowsUnder(s, folded)) return kErrorAccessDenied;
    Stmt dv(s, "DELETE FROM vals WHERE key=?1");
    dv.Text(1, folded);
    dv.Step();
    Stmt dk(s, "DELETE FROM keys WHERE path=?1");
    dk.Text(1, folded);
    dk.Step();
    return kErrorSuccess;
  });
}

uint32_t RegEnumKey(RegHive hive, std::string_view key, uint32_t index, std::string* name) {
  if (BadPath(key)) return kErrorBadPathname;
  std::optional<std::vector<std::string>> list;
  uint32_t r = Run(false, [&](Store& s) {
    list = ListSubKeys(s, hive, key);
    return kErrorSuccess;
  });
  if (r != kErrorSuccess) return r;
  if (!list) return kErrorFileNotFound;
  if (index >= list->size()) return kErrorNoMoreItems;
  if (name) *name = (*list)[index];
  return kErrorSuccess;
}

uint32_t RegEnumValue(RegHive hive, std::string_view key, uint32_t index, std::string* name,
                      uint32_t* type, std::string* data) {
  if (BadPath(key)) return kErrorBadPathname;
  std::optional<std::vector<RegValue>> list;
  uint32_t r = Run(false, [&](Store& s) {
    list = ListValues(s, hive, key);
    return kErrorSuccess;
  });
  if (r != kErrorSuccess) return r;
  if (!list) return kErrorFileNotFound;
  if (index >= list->size()) return kErrorNoMoreItems;
  RegValue& v = (*list)[index];
  if (name) *name = v.name;
  if (type) *type = v.type;
  if (data) *data = std::move(v.data);
  return kErrorSuccess;
}

std::vector<std::string> RegSubKeys(RegHive hive, std::string_view key) {
  if (BadPath(key)) return {};
  std::optional<std::vector<std::string>> list;
  if (Run(false, [&](Store& s) {
        list = ListSubKeys(s, hive, key);
        return kErrorSuccess;
      }) != kErrorSuccess || !list)
    return {};
  return std::move(*list);
}

std::vector<RegValue> RegValues(RegHive hive, std::string_view key) {
  if (BadPath(key)) return {};
  std::optional<std::vector<RegValue>> list;
  if (Run(false, [&](Store& s) {
        list = ListValues(s, hive, key);
        return kErrorSuccess;
      }) != kErrorSuccess || !list)
    return {};
  return std::move(*list);
}

// ---------------------------------------------------------------------------------------
// Text conversion and typed helpers.

std::string Utf8ToUtf16Le(std::string_view utf8) { return Utf16ToLeBytes(Utf8ToUtf16(utf8)); }

std::string Utf16LeToUtf8(std::string_view utf16le) {
  return Utf16ToUtf8(LeBytesToUtf16(utf16le));
}

std::string RegSzData(std::string_view utf8) {
  std::string out = Utf8ToUtf16Le(utf8);
  out.append(2, '\0');
  return out;
}

std::string RegMultiSzData(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += RegSzData(t);
  out.append(2, '\0');
  return out;
}

std::string RegSzText(std::string_view data) {
  const std::u16string units = LeBytesToUtf16(data);
  return Utf16ToUtf8(std::u16string_view(units).substr(0, units.find(u'\0')));
}

std::vector<std::string> RegMultiSzTexts(std::string_view data) {
  std::vector<std::string> out;
  const std::u16string units = LeBytesToUtf16(data);
  const std::u16string_view all(units);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(u'\0', start);
    if (end == start) break;  // the empty string that ends the list
    if (end == std::u16string_view::npos) end = all.size();
    out.push_back(Utf16ToUtf8(all.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

uint32_t RegWriteString(RegHive hive, std::string_view key, std::string_view name,
                        std::string_view utf8, uint32_t type) {
  return RegSetValue(hive, key, name, type, RegSzData(utf8));
}

namespace {

// Data of a value whose type is one of `types`; none when missing or of another type.
std::optional<std::string> QueryTyped(RegHive hive, std::string_view key, std::string_view name,
                                      std::initializer_list<uint32_t> types) {
  uint32_t found = kRegNone;
  std::string data;
  if (RegQueryValue(hive, key, name, &found, &data) != kErrorSuccess) return std::nullopt;
  if (std::find(types.begin(), types.end(), found) == types.end()) return std::nullopt;
  return data;
}

// A little-endian integer value of exactly sizeof(T) bytes; none otherwise.
template <class T>
std::optional<T> QueryInteger(RegHive hive, std::string_view key, std::string_view name,
                              uint32_t type) {
  auto data = QueryTyped(hive, key, name, {type});
  if (!data || data->size() != sizeof(T)) return std::nullopt;
  return static_cast<T>(LittleEndian(*data, sizeof(T)));
}

}  // namespace

std::optional<std::string> RegReadString(RegHive hive, std::string_view key,
                                         std::string_view name) {
  auto data = QueryTyped(hive, key, name, {kRegSz, kRegExpandSz});
  if (!data) return std::nullopt;
  return RegSzText(*data);
}

uint32_t RegWriteDword(RegHive hive, std::string_view key, std::string_view name,
                       uint32_t value) {
  return RegSetValue(hive, key, name, kRegDword, LittleEndianBytes(value, 4));
}

std::optional<uint32_t> RegReadDword(RegHive hive, std::string_view key,
                                     std::string_view name) {
  return QueryInteger<uint32_t>(hive, key, name, kRegDword);
}

uint32_t RegWriteQword(RegHive hive, std::string_view key, std::string_view name,
                       uint64_t value) {
  return RegSetValue(hive, key, name, kRegQword, LittleEndianBytes(value, 8));
}

std::optional<uint64_t> RegReadQword(RegHive hive, std::string_view key,
                                     std::string_view name) {
  return QueryInteger<uint64_t>(hive, key, name, kRegQword);
}

}  // namespace platform
