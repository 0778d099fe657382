/*
 * Keeps the SDK's outgoing requests as rows of one SQLite table. Init opens the file, registers
 * POWER, creates the table and, in a process that does not find the queue-owner mutex already
 * held, resets rows left running and retries set-aside rows. The transport then records, updates,
 * hands back and deletes rows, while LoadPendingRequests picks the next batch with a back-off
 * query and marks it running in one transaction. Writes between StartPass and EndPass share one
 * transaction that Writable begins on first use and that Fail marks failed when SQLite rolled it
 * back itself. The open-failure sink and the kept owner mutexes are process-wide, each behind its
 * own std::mutex.
 */
#include "report_sdk/src/report/storage/request_storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/mutex/held_mutex.h"
#include "report_sdk/src/report/transport_mgr/tolvex_request.h"
#include "report_sdk/src/report/utils/log/log.h"
#include "report_sdk/src/report/utils/tolvexutils/clock.h"
#include "src/base/text/json.h"

namespace Tolvex {

namespace {

// Column order matters: LoadQuery selects * and LoadPendingRequests reads columns 0 to 6 by
// position, so any new column has to go at the end or those reads shift.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS tolvex_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
    "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
    "INTEGER)";
// Prepared once into insert_; RecordRequest binds the seven placeholders by position in this
// column order.
constexpr const char* kInsert =
    "INSERT INTO tolvex_events (event_code, priority, report_count, event_time, event_content, "
    "last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)";

// Registered as POWER with exactly two arguments; SQLite converts each argument to double, so
// POWER(8 - 2, 2) gives 36.0.
void Power(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_double(context, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// Queue-owner mutexes stay open until the process ends, whatever happens to the storage.
std::mutex& KeptMutex() {
  // Never destroyed, so it stays usable at any point until the process ends.
  static auto* mu = new std::mutex;
  return *mu;
}
// Each HeldMutex whose handle opened, whether this process created it or found it existing; in the
// shown code only testing::ReleaseQueueOwners deletes them.
std::vector<platform::HeldMutex*>& Kept() {
  static auto* kept = new std::vector<platform::HeldMutex*>();
  return *kept;
}
// Takes ownership of the mutex; the same lock guards ReleaseQueueOwners.
void KeepForProcess(platform::HeldMutex* mutex) {
  std::lock_guard lk(KeptMutex());
  Kept().push_back(mutex);
}

// Builds the condition (now - last_upload_failed_time) > POWER((report_count - 3 + 1), 2). For
// report_count 10 and a failure at 1000 s, the row qualifies once now exceeds 1000 + 64, so from
// 1065. now_seconds is an integer, so inlining it as text needs no quoting.
std::string BackoffClause(int64_t now_seconds) {
  std::string s;
  for (const std::string& piece :
       {std::string(" ( "), std::to_string(now_seconds), std::string(" - "), std::string("last_upload_failed_time"),
        std::string(" ) "), std::string(" > "), std::string(" POWER( "), std::string(" ( "),
        std::string("report_count"), std::string(" - "), std::string("3"), std::string(" + 1 )"),
        std::string(" , "), std::string(" 2 "), std::string(" ) ")})
    s += piece;
  return s;
}

// Selects up to 10 idle rows (running 0) that have had fewer than 10 attempts or whose back-off
// has run out, ordered by priority descending, then by id ascending so older rows go first.
std::string LoadQuery(int64_t now_seconds) {
  std::string q;
  for (const std::string& piece :
       {std::string("SELECT * FROM "), std::string("tolvex_events"), std::string(" WHERE "), std::string("running"),
        std::string(" = "), std::string("0"), std::string(" AND "), std::string(" ( "), std::string("report_count"),
        std::string(" < "), std::string("10"), std::string(" OR "), BackoffClause(now_seconds), std::string(" ) "),
        std::string(" ORDER BY "), std::string("priority"), std::string(" DESC "), std::string(" , "),
        std::string("id"), std::string(" ASC "), std::string(" , "), std::string("report_count"),
        std::string(" DESC "), std::string(" LIMIT "), std::string("10")})
    q += piece;
  return q;
}

// Keeps the low 32 bits as a non-negative value: -1 becomes 4294967295, 5 stays 5, so stored
// counts and times are never negative.
int64_t AsUnsigned32(int64_t v) { return static_cast<int64_t>(static_cast<uint32_t>(v)); }

// SQLite's message with its extended code; other failures by their text alone.
std::string ErrorText(const std::exception& e) {
  const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e);
  // An error code of -1 is how SQLiteCpp marks exceptions it raises without a SQLite result code,
  // so there is no extended code to add.
  if (!sqlite || sqlite->getErrorCode() == -1) return e.what();
  return std::string(e.what()) + " (SQLite " + std::to_string(sqlite->getExtendedErrorCode()) + ")";
}

// Pairs the sink with its own mutex, so SetQueueOpenFailureSink from any thread and
// TellOpenFailure on the transport thread never touch it at the same time.
struct OpenFailureSink {
  std::mutex mu;
  QueueOpenFailureSink sink;  // guarded by mu
};

OpenFailureSink& Sink() {
  static auto* sink = new OpenFailureSink;  // lives to the end of the process
  return *sink;
}

// The two failure kinds differ only in the reason LoadPendingRequests logs; RetrySetAside treats
// both as unreadable.
enum class ContentRead { kOk, kNotJson, kNotStrings };

// A row's content: a JSON object with one string member per parameter.
ContentRead ParamsFromContent(const std::string& text, ParamMap* out) {
  // A discarded value marks text that did not parse, so bad content becomes kNotJson instead of
  // throwing.
  nlohmann::json j = base::ParseJsonOrDiscarded(text);
  if (j.is_discarded()) return ContentRead::kNotJson;
  if (!j.is_object()) return ContentRead::kNotStrings;
  // Filled locally and moved to *out only at the end, so content that fails halfway leaves *out
  // untouched.
  ParamMap params;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return ContentRead::kNotStrings;
    params[it.key()] = it.value().get<std::string>();
  }
  *out = std::move(params);
  return ContentRead::kOk;
}

}  // namespace

// Replaces any earlier sink; an empty function means nobody is told.
void SetQueueOpenFailureSink(QueueOpenFailureSink sink) {
  std::lock_guard lk(Sink().mu);
  Sink().sink = std::move(sink);
}

// A null clock falls back to the system clock; the database stays closed until Init.
RequestStorage::RequestStorage(RequestFactory make_request, Clock* clock, int busy_wait_ms)
    : make_request_(std::move(make_request)),
      clock_(clock ? clock : &SystemClock::Instance()),
      busy_wait_ms_(busy_wait_ms) {}

RequestStorage::~RequestStorage() {
  // The cached insert statement is dropped before the rollback and before db_ closes, so no
  // prepared statement stays pending on the connection.
  insert_.reset();
  // A pass still open at destruction is rolled back explicitly: its writes are discarded, never
  // committed.
  if (db_ && pass_began_) db_->tryExec("ROLLBACK");
}

// Adds a backslash only when the folder lacks a trailing one, so "C:\q\" and "C:\q" give the same
// path.
std::string RequestStorage::DbFilePath(const std::string& folder, const std::string& app_key) {
  std::string name = "tv_" + app_key + "_" + "0e" + ".db";
  if (folder.empty()) return name;
  return folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// Creates each level in turn; an existing directory counts as success. An empty app-data directory
// or any other creation error gives "", and DbFilePath then yields the bare file name.
std::string RequestStorage::StorageFolder(const std::string& db_path) {
  if (!db_path.empty()) return db_path;
  std::string dir = utils::GetAppDataDir();
  if (dir.empty()) return {};
  for (const char* level : {"\\Veltrix", "\\tolvex"}) {
    dir += level;
    uint32_t rc = platform::CreateDirectoryOne(dir);
    if (rc != platform::kErrorSuccess && rc != platform::kErrorAlreadyExists) return {};
  }
  return dir;
}

// Shared catch path for every query: logs, keeps the error text for the open-failure sink and
// always returns false, so callers can return its result directly.
bool RequestStorage::Fail(const std::exception& e, const char* what) {
  TOLVEX_LOG(kLogError, "RequestStorage").AppendText(what).AppendText(e.what());
  last_error_ = ErrorText(e);
  // SQLite rolls a transaction back by itself after some errors (disk full, I/O); the
  // pass's earlier writes are then gone and its later ones must not pretend otherwise.
  if (db_ && pass_began_ && sqlite3_get_autocommit(db_->getHandle())) pass_failed_ = true;
  return false;
}

// The busy timeout is set before any statement runs, and the table exists before
// UpdateRequestState touches rows. Any failure resets db_, so every later call sees no database
// and returns false, and the sink hears the path and error once.
bool RequestStorage::Init(const std::string& db_path, const TolvexConfig& config) {
  app_key_ = config.app_key;
  const std::string path = DbFilePath(StorageFolder(db_path), config.app_key);
  try {
    db_ = std::make_shared<SQLite::Database>(platform::HostPath(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Another process writing makes a statement wait a bounded time, not fail at once.
    db_->setBusyTimeout(busy_wait_ms_);
  } catch (const std::exception& e) {
    TOLVEX_LOG(kLogError, "RequestStorage::Init")
        .AppendText("db init error:")
        .AppendText(e.what())
        .AppendText(", path: ")
        .AppendString(path);
    db_.reset();
    TellOpenFailure(path, ErrorText(e));
    return false;
  }
  // last_error_ was filled by Fail inside whichever of these calls failed.
  if (!CreateTableIfNotExist() || !UpdateRequestState()) {
    db_.reset();
    TellOpenFailure(path, last_error_);
    return false;
  }
  return true;
}

// Copies the sink under the lock and calls it outside, so a sink that calls
// SetQueueOpenFailureSink does not block on the same mutex.
void RequestStorage::TellOpenFailure(const std::string& path, const std::string& error) {
  QueueOpenFailureSink sink;
  {
    std::lock_guard lk(Sink().mu);
    sink = Sink().sink;
  }
  if (sink) sink(path, error);
}

bool RequestStorage::CreateTableIfNotExist() {
  if (!db_) return false;
  try {
    // Registered on this connection before any query uses it; the true flag marks the function
    // deterministic.
    db_->createFunction("POWER", 2, true, nullptr, &Power);
    db_->exec(kCreateTable);
    // Runs POWER once, so a registration that did not take shows up here through Fail rather than
    // at the first load.
    SQLite::Statement probe(*db_, "SELECT POWER(2, 2)");
    probe.executeStep();
    // WAL lets other processes read while one writes; synchronous=FULL makes each commit durable
    // before it returns.
    db_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    return true;
  } catch (const std::exception& e) {
    return Fail(e, "db query error:");
  }
}

bool RequestStorage::UpdateRequestState() {
  if (!db_) return false;
  // Heap-allocated because an open handle has to stay held for the process's life through
  // KeepForProcess; one that did not open is deleted at once.
  auto* owner = new platform::HeldMutex();
  uint32_t rc = owner->Create("TTolvexClient_" + app_key_);
  if (owner->IsOpen())
    KeepForProcess(owner);
  else
    delete owner;
  // Any other result, a failed create included, goes on to reset running rows.
  if (rc == platform::kErrorAlreadyExists) return true;  // another process of this key holds the queue
  try {
    // Rows set aside are tried apart, below.
    db_->exec("UPDATE tolvex_events SET running = 0 WHERE running = 1");
    TOLVEX_LOG(kLogError, "RequestStorage::UpdateRequestState").AppendText("update db state........");
  } catch (const std::exception& e) {
    return Fail(e, "db query error:");
  }
  // Its failures are logged and recorded in last_error_ but do not make Init fail, since true is
  // returned regardless.
  RetrySetAside();
  return true;
}

// Runs in one transaction: reads every row with running at or above kRowSetAside, then rebuilds
// each row's request to decide it. A row that now gives a non-empty body goes back to running 0,
// one tried at kSetAsideStarts starts is deleted, and any other row's running grows by one.
void RequestStorage::RetrySetAside() {
  struct Row {
    int64_t id = 0;
    int running = 0;
    std::string event_code;
    std::string content;
  };
  int returned = 0, removed = 0, kept = 0;
  try {
    // SQLiteCpp's Transaction rolls back on destruction unless commit is reached, so any exception
    // undoes every change of this run.
    SQLite::Transaction transaction(*db_);
    std::vector<Row> rows;
    {
      // All rows are read before any update, so the writes below never run under an open cursor on
      // the same table.
      SQLite::Statement q(*db_, "SELECT id, running, event_code, event_content FROM tolvex_events WHERE running >= ?");
      q.bind(1, kRowSetAside);
      while (q.executeStep())
        rows.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt(), q.getColumn(2).getString(),
                        q.getColumn(3).getString()});
    }
    SQLite::Statement set(*db_, "UPDATE tolvex_events SET running = ? WHERE id = ?");
    SQLite::Statement drop(*db_, "DELETE FROM tolvex_events WHERE id = ?");
    for (const Row& row : rows) {
      ParamMap params;
      bool readable = ParamsFromContent(row.content, &params) == ContentRead::kOk;
      if (readable) {
        // The request is built only to test that it serialises and is then discarded.
        RequestPtr request = make_request_ ? make_request_(row.event_code, params) : nullptr;
        readable = request && !request->body.empty();
      }
      // Starts at which the row has now been tried again.
      const int tries = row.running - kRowSetAside + 1;
      if (readable) {
        set.reset();
        set.bind(1, 0);
        set.bind(2, row.id);
        set.exec();
        ++returned;
      } else if (tries >= kSetAsideStarts) {
        drop.reset();
        drop.bind(1, row.id);
        drop.exec();
        ++removed;
      } else {
        set.reset();
        set.bind(1, row.running + 1);
        set.bind(2, row.id);
        set.exec();
        ++kept;
      }
    }
    transaction.commit();
  } catch (const std::exception& e) {
    Fail(e, "db query error:");
    return;
  }
  // Nothing is logged when no row was set aside.
  if (returned + removed + kept == 0) return;
  TOLVEX_LOG(kLogError, "RequestStorage::UpdateRequestState")
      .AppendText("set aside rows: ")
      .AppendNumber(returned)
      .AppendText(" back in the queue, ")
      .AppendNumber(kept)
      .AppendText(" still unreadable, ")
      .AppendNumber(removed)
      .AppendText(" removed after ")
      .AppendNumber(kSetAsideStarts)
      .AppendText(" starts");
}

// Only arms the pass: no transaction begins until the first write calls Writable, so an idle pass
// touches nothing.
void RequestStorage::StartPass() {
  pass_active_ = true;
  pass_began_ = false;
  pass_failed_ = false;
  pass_recorded_.clear();
  pass_handed_back_.clear();
  pass_recorded_rows_ = 0;
}

// Outside a pass each write stands alone. Inside, the first call runs BEGIN IMMEDIATE, which takes
// the write lock at once, waiting up to the busy timeout, rather than at the first write; after a
// failure every later write of the pass is refused.
bool RequestStorage::Writable() {
  if (!db_) return false;
  if (!pass_active_) return true;
  if (pass_failed_) return false;
  if (pass_began_) return true;
  try {
    db_->exec("BEGIN IMMEDIATE");
    pass_began_ = true;
    return true;
  } catch (const std::exception& e) {
    TOLVEX_LOG(kLogError, "RequestStorage::Writable").AppendText("db query error:").AppendText(e.what());
    pass_failed_ = true;
    return false;
  }
}

// A pass that never began returns the default result: committed, nothing recorded. On commit, the
// pass's rows join recorded_ and its recorded requests are returned. Otherwise the transaction is
// rolled back if still open, every recorded request's row_id becomes 0 so later updates skip it
// and a hand-back inserts a new row, and the hand-backs are returned.
RequestStorage::PassResult RequestStorage::EndPass() {
  PassResult result;
  if (pass_began_) {
    bool ok = false;
    if (!pass_failed_) {
      try {
        db_->exec("COMMIT");
        ok = true;
      } catch (const std::exception& e) {
        TOLVEX_LOG(kLogError, "RequestStorage::EndPass").AppendText("db query error:").AppendText(e.what());
      }
    }
    if (ok) {
      recorded_ += pass_recorded_rows_;
      result.recorded = std::move(pass_recorded_);
    } else {
      // Autocommit on means SQLite already ended the transaction itself, and a ROLLBACK would then
      // fail.
      if (!sqlite3_get_autocommit(db_->getHandle())) db_->tryExec("ROLLBACK");
      // The rows are gone: the requests go on without one, and the hand-backs are retried.
      for (auto& r : pass_recorded_) r->row_id = 0;
      result.committed = false;
      result.lost_hand_backs = std::move(pass_handed_back_);
    }
  }
  // Cleared on every path, including a pass that never wrote.
  pass_active_ = pass_began_ = pass_failed_ = false;
  pass_recorded_.clear();
  pass_handed_back_.clear();
  pass_recorded_rows_ = 0;
  return result;
}

std::optional<std::string> RequestStorage::Content(const RequestPtr& request) {
  if (request->params_released) return std::nullopt;  // never overwrite a row with nothing
  try {
    // Building the JSON from the map can throw too; the outer catch then gives no content and the
    // caller skips the write.
    nlohmann::json j(request->params);
    try {
      return j.dump();
    } catch (const nlohmann::json::exception& e) {
      // A key that is not UTF-8 (values always are): keep the event with the key repaired
      // rather than lose it.
      TOLVEX_LOG(kLogError, "RequestStorage::Content").AppendText("json error:").AppendText(e.what());
      // error_handler_t::replace puts U+FFFD in place of each invalid byte sequence.
      return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  } catch (const std::exception& e) {
    TOLVEX_LOG(kLogError, "RequestStorage::Content").AppendText("json error:").AppendText(e.what());
    return std::nullopt;
  }
}

// Content is made before Writable, so a request with nothing to store never opens the pass's
// transaction. Inside a pass the request is kept until EndPass, which counts it or clears its row
// id; outside a pass the insert has committed, so recorded_ counts it here. A request recorded
// with running 0 counts as handed back.
bool RequestStorage::RecordRequest(const RequestPtr& request, int running, int64_t* row_id) {
  if (!db_ || !request) return false;
  const std::optional<std::string> content = Content(request);
  if (!content) return false;
  if (!Writable()) return false;
  try {
    // Prepared on the first insert and reused; reset and clearBindings give each use a clean
    // statement, even after a failed exec.
    if (!insert_) insert_ = std::make_unique<SQLite::Statement>(*db_, kInsert);
    insert_->reset();
    insert_->clearBindings();
    insert_->bind(1, request->event_code);
    insert_->bind(2, request->priority);
    insert_->bind(3, AsUnsigned32(request->report_count));
    insert_->bind(4, static_cast<int64_t>(request->event_time));
    // Bound as a blob of the exact byte length rather than as text.
    insert_->bind(5, content->data(), static_cast<int>(content->size()));
    insert_->bind(6, 0);
    insert_->bind(7, running);
    insert_->exec();
    const int64_t id = db_->getLastInsertRowid();
    if (row_id) *row_id = id;
    request->row_id = id;
    if (pass_began_) {
      pass_recorded_.push_back(request);
      ++pass_recorded_rows_;
      if (running == 0) pass_handed_back_.push_back(request);
    } else {
      ++recorded_;
    }
    return true;
  } catch (const std::exception& e) {
    // Resetting leaves the cached statement ready for the next insert.
    if (insert_) insert_->tryReset();
    return Fail(e, "db query error:");
  }
}

bool RequestStorage::DeleteRequest(int64_t row_id) {
  // row_id 0 marks a request with no stored row, never inserted or lost with a failed pass, so
  // there is nothing to delete.
  if (!db_ || row_id == 0 || !Writable()) return false;
  try {
    // exec returns the changed row count; 0 means the row was already removed, by another process
    // or an earlier call.
    return db_->exec("DELETE FROM tolvex_events WHERE id=" + std::to_string(row_id)) == 1;
  } catch (const std::exception& e) {
    return Fail(e, "db query error:");
  }
}

// Without hand_back, a request with no row succeeds at once. With hand_back, the row also goes
// back to running 0; when no row matched (row_id 0 included, since rowids start at 1) the request
// is inserted anew with running 0, so a failed upload is kept.
bool RequestStorage::ExecUpdate(const RequestPtr& request, bool hand_back) {
  if (!db_ || !request) return false;
  if (request->row_id == 0 && !hand_back) return true;  // no row: nothing to change
  const std::optional<std::string> content = Content(request);
  if (!content) return false;
  if (!Writable()) return false;
  int changed = 0;
  try {
    std::string sql = hand_back ? "UPDATE tolvex_events SET event_content = ?, report_count = ?, "
                                  "last_upload_failed_time = ?, running = ? WHERE id="
                                : "UPDATE tolvex_events SET event_content = ?, report_count = ?, "
                                  "last_upload_failed_time = ? WHERE id=";
    // The id is an integer, so appending it to the SQL needs no quoting.
    SQLite::Statement st(*db_, sql + std::to_string(request->row_id));
    st.bind(1, content->data(), static_cast<int>(content->size()));
    st.bind(2, AsUnsigned32(request->report_count));
    // Seconds of the last failure, which the back-off clause compares with the clock.
    st.bind(3, AsUnsigned32(request->last_failed_time));
    if (hand_back) st.bind(4, 0);
    changed = st.exec();
  } catch (const std::exception& e) {
    return Fail(e, "db query error:");
  }
  if (!hand_back) return true;
  if (changed == 0) {
    // The row is gone (the file was replaced or emptied meanwhile): keep the event anyway.
    int64_t row_id = 0;
    return RecordRequest(request, 0, &row_id);
  }
  // Kept so that EndPass returns it for another hand-back if the pass's commit fails.
  if (pass_began_) pass_handed_back_.push_back(request);
  return true;
}

bool RequestStorage::UpdateRequest(const RequestPtr& request) { return ExecUpdate(request, false); }

bool RequestStorage::UpdateFailedRequest(const RequestPtr& request) { return ExecUpdate(request, true); }

// Only rows still at running 1 are reset, so a row set aside (running 2 and up) or already deleted
// stays as it is.
bool RequestStorage::ReleaseRows(const std::vector<int64_t>& row_ids) {
  if (!db_) return false;
  if (row_ids.empty()) return true;
  if (!Writable()) return false;
  try {
    SQLite::Statement st(*db_, "UPDATE tolvex_events SET running = 0 WHERE id = ? AND running = 1");
    for (int64_t id : row_ids) {
      st.reset();
      st.bind(1, static_cast<int64_t>(id));
      st.exec();
    }
    return true;
  } catch (const std::exception& e) {
    return Fail(e, "db query error:");
  }
}

// False when the row is missing, its content is not a JSON object of strings, or the query fails;
// params is written only on success.
bool RequestStorage::ReadParams(int64_t row_id, ParamMap* params) {
  if (!db_ || row_id == 0 || !params) return false;
  try {
    SQLite::Statement q(*db_, "SELECT event_content FROM tolvex_events WHERE id=?");
    q.bind(1, static_cast<int64_t>(row_id));
    return q.executeStep() && ParamsFromContent(q.getColumn(0).getString(), params) == ContentRead::kOk;
  } catch (const std::exception& e) {
    return Fail(e, "db query error:");
  }
}

// Does not catch: a SQLite error here throws into LoadPendingRequests, whose handler rolls back
// the whole load. The row is set to 2, the first set-aside value, so RetrySetAside counts its
// tries from one.
void RequestStorage::SetAside(int64_t row_id, const std::string& reason) {
  TOLVEX_LOG(kLogError, "RequestStorage::LoadPendingRequests")
      .AppendText("LoadPendingRequests set aside row ")
      .AppendNumber(row_id)
      .AppendText(": ")
      .AppendString(reason);
  SQLite::Statement st(*db_, "UPDATE tolvex_events SET running = 2 WHERE id = ?");
  st.bind(1, static_cast<int64_t>(row_id));
  st.exec();
}

// Selection and marking share one transaction, so another process loading at the same time cannot
// take the same rows. Inside a pass a savepoint is used instead, so a failed load undoes only its
// own marks and keeps the pass's other writes.
void RequestStorage::LoadPendingRequests(std::vector<RequestPtr>* out) {
  if (!db_ || !out || !Writable()) return;
  struct Row {
    int64_t id = 0;
    std::string event_code;
    int32_t priority = 0;
    int64_t report_count = 0;
    int64_t event_time = 0;
    std::string content;
    int64_t last_failed = 0;
  };
  const bool own_transaction = !pass_began_;
  try {
    db_->exec(own_transaction ? "BEGIN TRANSACTION" : "SAVEPOINT load_pending");
  } catch (const std::exception& e) {
    TOLVEX_LOG(kLogError, "RequestStorage::LoadPendingRequests")
        .AppendText("LoadPendingRequests db error:")
        .AppendText(e.what());
    return;
  }
  try {
    std::vector<Row> rows;
    {
      // The clock's current seconds are built into the query for the back-off test.
      SQLite::Statement query(*db_, LoadQuery(clock_->UnixSeconds()));
      while (query.executeStep()) {
        Row r;
        r.id = query.getColumn(0).getInt64();
        r.event_code = query.getColumn(1).getString();
        r.priority = query.getColumn(2).getInt();
        r.report_count = query.getColumn(3).getInt64();
        r.event_time = query.getColumn(4).getInt64();
        r.content = query.getColumn(5).getString();
        r.last_failed = query.getColumn(6).getInt64();
        rows.push_back(std::move(r));
      }
    }
    SQLite::Statement mark(*db_, "UPDATE tolvex_events SET running=1 WHERE id=?");
    for (const Row& row : rows) {
      ParamMap params;
      const ContentRead read = ParamsFromContent(row.content, &params);
      if (read == ContentRead::kNotJson) {
        TOLVEX_LOG(kLogError, "RequestStorage::LoadPendingRequests").AppendText("LoadPendingRequests json parse error");
        SetAside(row.id, "content is not JSON");
        continue;
      }
      if (read == ContentRead::kNotStrings) {
        SetAside(row.id, "content is not an object of strings");
        continue;
      }
      // The factory builds the body from the stored parameters; the stored columns then set the
      // row id, priority, count and times on the request.
      RequestPtr request = make_request_ ? make_request_(row.event_code, params) : nullptr;
      if (!request || request->body.empty()) {
        SetAside(row.id, "cannot be serialised");
        continue;
      }
      request->row_id = row.id;
      request->priority = row.priority;
      request->report_count = static_cast<int32_t>(row.report_count);
      request->event_time = row.event_time;
      request->last_failed_time = static_cast<uint32_t>(row.last_failed);
      mark.reset();
      mark.bind(1, static_cast<int64_t>(row.id));
      mark.exec();
      out->push_back(std::move(request));
    }
    db_->exec(own_transaction ? "COMMIT TRANSACTION" : "RELEASE load_pending");
  } catch (const std::exception& e) {
    // Rolling back to the savepoint and releasing it keeps the pass's outer transaction open.
    if (own_transaction)
      db_->tryExec("ROLLBACK");
    else
      db_->tryExec("ROLLBACK TO load_pending; RELEASE load_pending");
    TOLVEX_LOG(kLogError, "RequestStorage::LoadPendingRequests")
        .AppendText("LoadPendingRequests db error:")
        .AppendText(e.what());
    // If SQLite ended the whole transaction itself, the pass is marked failed so its later writes
    // are refused.
    if (pass_began_ && sqlite3_get_autocommit(db_->getHandle())) pass_failed_ = true;
  }
}

namespace testing {

// Deletes every kept owner mutex, so a later UpdateRequestState in this process no longer finds
// its own hold on the queue.
void ReleaseQueueOwners() {
  std::lock_guard lk(KeptMutex());
  for (platform::HeldMutex* mutex : Kept()) delete mutex;
  Kept().clear();
}

}  // namespace testing

}  // namespace Tolvex
