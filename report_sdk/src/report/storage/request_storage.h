// The report SDK's request queue: every accepted event is a row of a local SQLite database
// until the report service has taken it, so events survive failed uploads, shut-down and
// crashes.
//
// File: <storage folder>\tv_<app key>_0e.db (the bare name when the folder is empty). The
// folder is the configuration's db_path as it is, else <roaming app data>\Veltrix\tolvex,
// created when missing. WAL journal, synchronous=FULL: a committed row survives a crash of
// the process and of the machine.
//
// Table (exactly this statement):
//   CREATE TABLE IF NOT EXISTS tolvex_events(id INTEGER PRIMARY KEY AUTOINCREMENT,
//     event_code TEXT, priority INTEGER, report_count INTEGER, event_time BIGINT,
//     event_content BLOB, last_upload_failed_time INTEGER, running INTEGER)
//   event_content            the parameters as compact JSON, one string member each, key order
//   report_count             upload attempts started so far
//   event_time               ms since 1970 when the event was reported
//   last_upload_failed_time  s since 1970 of the last failed attempt, 0 when none failed
//   running                  1 held by a process (recorded, loaded, pending or in flight),
//                            0 waiting in the table, 2 and up set aside: its content could
//                            not be read or sent at a load (2 + the starts it has been tried
//                            at since). At each start of the queue (the process that claims
//                            the owner mutex), every set-aside row is read again: one that
//                            reads is back in the queue (running 0); one that still fails
//                            after kSetAsideStarts starts is deleted; the counts go to the
//                            debug log.
// SQL function "POWER"(x, y) = x^y over doubles, for the back-off clause.
//
// Loading (LoadPendingRequests): at most 10 rows with running 0 and either report_count < 10
// or more than (report_count - 2)^2 seconds since their last failure, highest priority
// first, then oldest; each is marked running. So a row that keeps failing is tried at every
// load until its 10th attempt, then after 64 s, 81 s, 100 s ... Nothing is ever deleted for
// its age or its attempts; only a success deletes a row.
//
// Several processes may share the file. The queue-owner mutex "TTolvexClient_<app key>"
// (local namespace), created by the first process that opens the queue and held for its
// whole life, decides who resets rows a dead process left running: only a process that
// finds no other holder does. Each process loads only rows that are not running and marks
// them in the same transaction.
//
// Busy rule: a statement waits up to busy_wait_ms for another writer (process) to finish,
// then fails; nothing is lost by that (see TransportMgr). Within a transport pass, every
// write goes into one transaction (StartPass ... EndPass): the first write begins it, so an
// idle pass costs nothing, and a burst of events costs one synchronised commit per pass.
// Outside a pass each call is its own transaction.
//
// Threads: one thread (the transport thread) uses a RequestStorage. Errors: every SQLite or
// JSON failure is caught where it arises, logged in the SDK's debug log and returned as
// false; nothing throws out of this class. A queue that cannot be opened is also told to the
// open-failure sink, since the debug log is written in debug mode only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report_sdk/src/report/utils/tolvexutils/tolvex_config.h"
#include "report_sdk/src/report/utils/tolvexutils/tolvexutils.h"

namespace SQLite {
class Database;
class Statement;
}

namespace Tolvex {

class Clock;
class TolvexRequest;
using RequestPtr = std::shared_ptr<TolvexRequest>;

inline constexpr int kDefaultBusyWaitMs = 1000;
inline constexpr int kRowSetAside = 2;
inline constexpr int kSetAsideStarts = 3;

// Told when Init cannot open or prepare the queue database: its path (a Windows path) and
// SQLite's error, "unable to open database file (SQLite 14)". The program logs it in its own
// log, which every run writes. The transport opens its queue once per process, so a process
// tells it at most once and the next process tries the file afresh. Called on the transport
// thread; set it before InitSDK. Empty: nobody is told.
using QueueOpenFailureSink = std::function<void(const std::string& path, const std::string& error)>;
void SetQueueOpenFailureSink(QueueOpenFailureSink sink);

class RequestStorage {
 public:
  // Makes a request (serialised) from a stored event code and parameters.
  using RequestFactory = std::function<RequestPtr(const std::string& event_code, const ParamMap& params)>;

  RequestStorage(RequestFactory make_request, Clock* clock, int busy_wait_ms = kDefaultBusyWaitMs);
  ~RequestStorage();
  RequestStorage(const RequestStorage&) = delete;
  RequestStorage& operator=(const RequestStorage&) = delete;

  // "C:\q" + key -> "C:\q\tv_<key>_0e.db"; "" -> "tv_<key>_0e.db".
  static std::string DbFilePath(const std::string& folder, const std::string& app_key);
  // db_path as it is, else the default folder (created); "" when that cannot be made.
  static std::string StorageFolder(const std::string& db_path);

  // Opens or creates the file, prepares the table and claims the queue. False when the file
  // cannot be opened or prepared (the transport then runs without storage).
  bool Init(const std::string& db_path, const TolvexConfig& config);
  bool CreateTableIfNotExist();
  bool UpdateRequestState();

  // Inserts the request with the running flag; `row_id` gets the new row (left as it is on
  // failure). The request's row id is set too.
  bool RecordRequest(const RequestPtr& request, int running, int64_t* row_id);
  // True when exactly one row was deleted.
  bool DeleteRequest(int64_t row_id);
  // Content, report count and the request's last failure time.
  bool UpdateRequest(const RequestPtr& request);
  // The same, and hands the row back to the table (running 0).
  bool UpdateFailedRequest(const RequestPtr& request);
  // Running 0 for these rows (requests a stopping process hands back).
  bool ReleaseRows(const std::vector<int64_t>& row_ids);
  // The parameters stored in a row (a request whose parameters were released).
  bool ReadParams(int64_t row_id, ParamMap* params);
  // Up to 10 stored requests, made anew and marked running. A row whose content is not a
  // JSON object of strings, or that cannot be serialised, is set aside (running 2) and
  // logged instead of blocking the rows behind it; the next start tries it again.
  void LoadPendingRequests(std::vector<RequestPtr>* out);

  // One transaction around the writes of one transport pass. Writable begins it at the first
  // call of a pass and tells whether writes can go ahead (false: the database stayed busy
  // past the wait, or the transaction could not begin; every write of the pass then fails
  // at once). EndPass commits; when the commit fails, the rows recorded in this pass lose
  // their row ids and the requests handed back in it are returned, since the database does
  // not hold them any more.
  struct PassResult {
    bool committed = true;                    // false: the pass's writes are gone
    std::vector<RequestPtr> recorded;         // committed: requests recorded in the pass
    std::vector<RequestPtr> lost_hand_backs;  // not committed: requests whose hand-back was lost
  };
  void StartPass();
  bool Writable();
  PassResult EndPass();
  bool in_pass() const { return pass_active_; }

  // Rows committed by RecordRequest since the storage opened.
  uint64_t recorded() const { return recorded_.load(); }
  SQLite::Database* database() { return db_.get(); }

 private:
  // The parameters as stored; none for a request whose parameters were released.
  std::optional<std::string> Content(const RequestPtr& request);
  bool ExecUpdate(const RequestPtr& request, bool hand_back);
  bool Fail(const std::exception& e, const char* what);
  void TellOpenFailure(const std::string& path, const std::string& error);
  void SetAside(int64_t row_id, const std::string& reason);
  void RetrySetAside();

  RequestFactory make_request_;
  Clock* clock_;
  int busy_wait_ms_;
  std::shared_ptr<SQLite::Database> db_;
  std::unique_ptr<SQLite::Statement> insert_;  // prepared once; destroyed before db_
  std::string app_key_;
  std::string last_error_;  // SQLite's error of the last failure, for the open-failure sink

  bool pass_active_ = false;   // StartPass called, EndPass not yet
  bool pass_began_ = false;    // the pass's transaction is open
  bool pass_failed_ = false;   // the pass's transaction could not begin
  std::vector<RequestPtr> pass_recorded_;
  std::vector<RequestPtr> pass_handed_back_;
  uint64_t pass_recorded_rows_ = 0;
  std::atomic<uint64_t> recorded_{0};
};

namespace testing {
// Closes the queue-owner mutexes this process holds, so that the next Init starts the queue
// as a new process would.
void ReleaseQueueOwners();
}  // namespace testing

}  // namespace Tolvex
