// The request queue on real SQLite files: its file and table, the order and back-off of
// loading, rows that cannot be read or sent, the reset of rows a dead process left running,
// the busy rule, and one transaction per transport pass.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "report_sdk/src/report/storage/request_storage.h"
#include "report_sdk/src/report/transport_mgr/tolvex_request.h"
#include "report_sdk/src/report/utils/log/log.h"
#include "report_sdk/src/report/utils/tolvexutils/clock.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace Tolvex;
using namespace std::chrono_literals;

constexpr const char* kStorageKey = "STORAGEKEY000001";
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS tolvex_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
    "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
    "INTEGER)";

struct Row {
  int64_t id;
  std::string code;
  int priority;
  int64_t count;
  int64_t time;
  std::string content;
  int64_t failed;
  int running;
};

class StorageTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    Tolvex::testing::ResetLogger("C:\\tolvex_report.log");
    ASSERT_EQ(platform::CreateDirectories(folder_), 0u);
    config_.app_key = key_;
  }
  void TearDown() override {
    Tolvex::testing::ResetLogger("");
    Tolvex::testing::ReleaseQueueOwners();
  }

  std::unique_ptr<RequestStorage> Open(int busy_ms = kDefaultBusyWaitMs) {
    return OpenWith([this](const std::string& code, const ParamMap& params) { return MakeTolvexRequest(code, params, key_); },
                    busy_ms);
  }
  std::unique_ptr<RequestStorage> OpenWith(RequestStorage::RequestFactory factory, int busy_ms = kDefaultBusyWaitMs) {
    auto s = std::make_unique<RequestStorage>(std::move(factory), &clock_, busy_ms);
    EXPECT_TRUE(s->Init(folder_, config_));
    return s;
  }
  // The next start of the queue: this process no longer holds the queue-owner mutex.
  void Restart(std::unique_ptr<RequestStorage>& s, RequestStorage::RequestFactory factory) {
    s.reset();
    Tolvex::testing::ReleaseQueueOwners();
    s = OpenWith(std::move(factory));
  }
  std::string DebugLog() {
    Tolvex::testing::ResetLogger("C:\\tolvex_report.log");  // writes out what is queued
    std::string text;
    platform::ReadFileBytes("C:\\tolvex_report.log", text);
    return text;
  }
  std::string File() const { return platform::HostPath(RequestStorage::DbFilePath(folder_, key_)); }
  // A connection of "another process".
  std::unique_ptr<SQLite::Database> Other() {
    auto db = std::make_unique<SQLite::Database>(File(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec(kCreate);
    return db;
  }
  void Insert(SQLite::Database& db, const std::string& code, int priority, int64_t count,
              const std::string& content, int64_t failed, int running) {
    SQLite::Statement st(db,
                         "INSERT INTO tolvex_events (event_code, priority, report_count, event_time, event_content, "
                         "last_upload_failed_time, running) VALUES (?, ?, ?, 1765432109876, ?, ?, ?)");
    st.bind(1, code);
    st.bind(2, priority);
    st.bind(3, count);
    st.bind(4, content.data(), static_cast<int>(content.size()));
    st.bind(5, failed);
    st.bind(6, running);
    st.exec();
  }
  std::vector<Row> Rows() {
    SQLite::Database db(File(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT * FROM tolvex_events ORDER BY id");
    std::vector<Row> rows;
    while (q.executeStep())
      rows.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt(),
                      q.getColumn(3).getInt64(), q.getColumn(4).getInt64(), q.getColumn(5).getString(),
                      q.getColumn(6).getInt64(), q.getColumn(7).getInt()});
    return rows;
  }
  RequestPtr Request(const std::string& log_id, ParamMap extra = {}) {
    ParamMap p{{"log_id", log_id}, {"event_time", "1765432109876"}};
    for (auto& [k, v] : extra) p[k] = v;
    auto r = MakeTolvexRequest("dt_imp", p, key_);
    r->event_time = 1765432109876;
    return r;
  }
  static std::vector<int64_t> Ids(const std::vector<RequestPtr>& rs) {
    std::vector<int64_t> ids;
    for (auto& r : rs) ids.push_back(r->row_id);
    return ids;
  }
  // Letters and digits that gzip cannot shrink much.
  static std::string Incompressible(size_t n) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(n, ' ');
    uint64_t x = 88172645463325252ull;
    for (auto& c : s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = kAlphabet[x % 62];
    }
    return s;
  }
  static std::string Good(int n) { return R"({"event_time":"1765432109876","log_id":"L)" + std::to_string(n) + R"("})"; }

  const std::string key_ = kStorageKey;
  const std::string folder_ = "C:\\ProgramData\\Morvane\\db";
  TolvexConfig config_;
  ManualClock clock_;
};

TEST_F(StorageTest, FileNamesAndFolders) {
  EXPECT_EQ(RequestStorage::DbFilePath("C:\\q", "K"), "C:\\q\\tv_K_0e.db");
  EXPECT_EQ(RequestStorage::DbFilePath("C:\\q\\", "K"), "C:\\q\\tv_K_0e.db");
  EXPECT_EQ(RequestStorage::DbFilePath("", "K"), "tv_K_0e.db");
  EXPECT_EQ(RequestStorage::StorageFolder("D:\\given"), "D:\\given");  // as it is, not created
  EXPECT_EQ(RequestStorage::StorageFolder(""), "C:\\Users\\user\\AppData\\Roaming\\Veltrix\\tolvex");
  EXPECT_TRUE(platform::IsDirectory("C:\\Users\\user\\AppData\\Roaming\\Veltrix\\tolvex"));
  // A folder that does not exist is not made: the queue cannot open.
  RequestStorage s(nullptr, &clock_);
  EXPECT_FALSE(s.Init("C:\\missing\\folder", config_));
}

TEST_F(StorageTest, RecordUpdateHandBackAndDelete) {
  auto s = Open();
  auto r = Request("A", {{"\xC3\xA9", "\xE6\xB8\xB8"}});
  r->priority = 2;
  r->report_count = 0;
  int64_t id = 0;
  ASSERT_TRUE(s->RecordRequest(r, 1, &id));
  EXPECT_EQ(id, r->row_id);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].code, "dt_imp");
  EXPECT_EQ(rows[0].priority, 2);
  EXPECT_EQ(rows[0].time, 1765432109876);
  EXPECT_EQ(rows[0].running, 1);
  EXPECT_EQ(rows[0].failed, 0);
  EXPECT_EQ(rows[0].content, "{\"event_time\":\"1765432109876\",\"log_id\":\"A\",\"\xC3\xA9\":\"\xE6\xB8\xB8\"}");

  r->report_count = 2;
  r->params["report_count"] = "2";
  r->last_failed_time = 1767225600;
  ASSERT_TRUE(s->UpdateRequest(r));
  rows = Rows();
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_EQ(rows[0].failed, 1767225600);
  EXPECT_EQ(rows[0].running, 1);
  EXPECT_NE(rows[0].content.find("\"report_count\":\"2\""), std::string::npos);
  r->report_count = 3;
  ASSERT_TRUE(s->UpdateFailedRequest(r));
  EXPECT_EQ(Rows()[0].running, 0);
  EXPECT_EQ(Rows()[0].count, 3);

  EXPECT_TRUE(s->DeleteRequest(id));
  EXPECT_FALSE(s->DeleteRequest(id));
  EXPECT_TRUE(Rows().empty());
  // Handing back a request whose row has gone keeps the event: it is recorded again.
  ASSERT_TRUE(s->UpdateFailedRequest(r));
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].running, 0);
  EXPECT_EQ(rows[0].count, 3);

  // Without a row, deletes and updates change nothing.
  auto none = Request("B");
  EXPECT_FALSE(s->DeleteRequest(none->row_id));
  EXPECT_TRUE(s->UpdateRequest(none));
  EXPECT_EQ(Rows().size(), 1u);

  // A key that is not UTF-8 does not lose the event.
  auto odd = Request("C", {{"\xFF", "v"}});
  EXPECT_TRUE(s->RecordRequest(odd, 0, &id));
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(StorageTest, ASecondOpenKeepsTheRows) {
  {
    auto s = Open();
    int64_t id;
    ASSERT_TRUE(s->RecordRequest(Request("A"), 0, &id));
  }
  auto s = Open();
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(StorageTest, LoadsTenByPriorityThenAgeAndMarksThemRunning) {
  auto db = Other();
  for (int i = 1; i <= 12; ++i) Insert(*db, "dt_imp", 0, 3, Good(i), clock_.UnixSeconds(), 0);
  Insert(*db, "dt_imp", 1, 3, Good(13), clock_.UnixSeconds(), 0);  // higher priority, newest
  Insert(*db, "dt_imp", 0, 0, Good(14), 0, 1);                       // held by a process
  db.reset();
  auto s = Open();
  // This process claimed the queue first: the row left running is back in the table.
  EXPECT_EQ(Rows()[13].running, 0);
  std::vector<RequestPtr> loaded;
  s->LoadPendingRequests(&loaded);
  EXPECT_EQ(Ids(loaded), (std::vector<int64_t>{13, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded[0]->priority, 1);
  EXPECT_EQ(loaded[0]->report_count, 3);
  EXPECT_EQ(loaded[0]->event_time, 1765432109876);
  EXPECT_EQ(loaded[0]->params.at("log_id"), "L13");
  EXPECT_FALSE(loaded[0]->body.empty());
  for (auto& r : Rows()) EXPECT_EQ(r.running, r.id <= 9 || r.id == 13 ? 1 : 0) << r.id;
  loaded.clear();
  s->LoadPendingRequests(&loaded);
  EXPECT_EQ(Ids(loaded), (std::vector<int64_t>{10, 11, 12, 14}));
  loaded.clear();
  s->LoadPendingRequests(&loaded);
  EXPECT_TRUE(loaded.empty());
}

TEST_F(StorageTest, RowsThatKeepFailingWaitLongerAndLonger) {
  struct Case {
    int64_t count;
    int64_t seconds_since_failure;
    bool loaded;
  };
  const Case cases[] = {
      {3, 0, true},   {9, 0, true},    {10, 64, false}, {10, 65, true},
      {11, 81, false}, {11, 82, true}, {20, 324, false}, {20, 325, true},
  };
  auto db = Other();
  const int64_t now = clock_.UnixSeconds();
  for (const auto& c : cases) Insert(*db, "dt_imp", 0, c.count, Good(static_cast<int>(c.count)), now - c.seconds_since_failure, 0);
  db.reset();
  auto s = Open();
  std::vector<RequestPtr> loaded;
  s->LoadPendingRequests(&loaded);
  std::vector<int64_t> expected;
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].loaded) expected.push_back(static_cast<int64_t>(i) + 1);
  EXPECT_EQ(Ids(loaded), expected);
}

TEST_F(StorageTest, RowsThatCannotBeReadOrSentAreSetAsideNotLoadedAheadOfGoodOnes) {
  auto db = Other();
  const std::string bad[] = {
      "not json", "[\"a\"]", R"({"n":1})", R"({"a":{"b":"c"}})", std::string(200, '['),
  };
  for (const auto& c : bad) Insert(*db, "dt_imp", 0, 3, c, 0, 0);
  Insert(*db, "", 0, 3, Good(90), 0, 0);                                       // no event code: cannot be sent
  Insert(*db, "dt_imp", 0, 3, R"({"big":")" + Incompressible(120000) + R"("})", 0, 0);  // too large for a frame
  for (int i = 0; i < 5; ++i) Insert(*db, "dt_imp", 0, 3, Good(i), 0, 0);
  Insert(*db, "dt_imp", 0, 3, "broken", 0, 2);  // set aside earlier
  db.reset();
  auto s = Open();
  EXPECT_EQ(Rows().back().running, 3);  // tried again at this start, still unreadable
  std::vector<RequestPtr> loaded;
  s->LoadPendingRequests(&loaded);
  EXPECT_EQ(Ids(loaded), (std::vector<int64_t>{8, 9, 10}));  // 7 set aside took 7 places once
  loaded.clear();
  s->LoadPendingRequests(&loaded);
  EXPECT_EQ(Ids(loaded), (std::vector<int64_t>{11, 12}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 13u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rows[i].running, 2) << rows[i].id;  // kept for inspection
  loaded.clear();
  s->LoadPendingRequests(&loaded);
  EXPECT_TRUE(loaded.empty());
}

// A row set aside for a passing failure (here its first serialisation) is back in the queue
// at the next start and loaded; one that never reads is tried again at kSetAsideStarts
// starts, then removed and counted in the debug log.
TEST_F(StorageTest, SetAsideRowsAreTriedAgainAtLaterStartsThenRemoved) {
  auto db = Other();
  Insert(*db, "dt_flaky", 0, 3, Good(1), 0, 0);
  Insert(*db, "dt_imp", 0, 3, "not json", 0, 0);
  db.reset();
  int flaky_calls = 0;
  auto factory = [&](const std::string& code, const ParamMap& params) -> RequestPtr {
    if (code == "dt_flaky" && flaky_calls++ == 0) return nullptr;  // out of memory, once
    return MakeTolvexRequest(code, params, key_);
  };
  auto s = OpenWith(factory);
  std::vector<RequestPtr> loaded;
  s->LoadPendingRequests(&loaded);
  EXPECT_TRUE(loaded.empty());
  ASSERT_EQ(Rows().size(), 2u);
  EXPECT_EQ(Rows()[0].running, kRowSetAside);
  EXPECT_EQ(Rows()[1].running, kRowSetAside);

  Restart(s, factory);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].running, 0);  // back in the queue
  EXPECT_EQ(rows[1].running, kRowSetAside + 1);
  s->LoadPendingRequests(&loaded);
  EXPECT_EQ(Ids(loaded), (std::vector<int64_t>{1}));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->params.at("log_id"), "L1");
  EXPECT_TRUE(s->DeleteRequest(1));  // sent

  for (int start = 2; start < kSetAsideStarts; ++start) {
    Restart(s, factory);
    ASSERT_EQ(Rows().size(), 1u) << start;
    EXPECT_EQ(Rows()[0].running, kRowSetAside + start) << start;
  }
  Restart(s, factory);
  EXPECT_TRUE(Rows().empty());
  const std::string log = DebugLog();
  EXPECT_NE(log.find("set aside rows: 1 back in the queue, 1 still unreadable, 0 removed"), std::string::npos) << log;
  EXPECT_NE(log.find("set aside rows: 0 back in the queue, 0 still unreadable, 1 removed after 3 starts"),
            std::string::npos)
      << log;
}

TEST_F(StorageTest, OnePassIsOneTransaction) {
  auto s = Open();
  s->StartPass();
  int64_t id;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->RecordRequest(Request("P" + std::to_string(i)), 1, &id));
  EXPECT_TRUE(Rows().empty());  // not committed yet: another reader sees nothing
  EXPECT_EQ(s->recorded(), 0u);
  auto result = s->EndPass();
  EXPECT_TRUE(result.committed);
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_EQ(s->recorded(), 3u);
  // A pass without writes opens no transaction.
  s->StartPass();
  EXPECT_TRUE(s->EndPass().committed);
}

TEST_F(StorageTest, ABusyDatabaseIsWaitedForBoundedly) {
  auto s = Open(400);
  auto other = Other();
  // A writer that finishes within the wait: the event is recorded.
  other->exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    other->exec("COMMIT");
  });
  int64_t id = 0;
  EXPECT_TRUE(s->RecordRequest(Request("A"), 1, &id));
  release.join();
  EXPECT_NE(id, 0);
  // A writer that holds the file past the wait: the write fails (the transport keeps the
  // event in memory); within a pass every later write fails at once.
  other->exec("BEGIN IMMEDIATE");
  s->StartPass();
  EXPECT_FALSE(s->Writable());
  EXPECT_FALSE(s->RecordRequest(Request("B"), 1, &id));
  EXPECT_FALSE(s->DeleteRequest(1));
  EXPECT_TRUE(s->EndPass().committed);  // nothing was written, nothing is lost
  other->exec("COMMIT");
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(StorageTest, AQueueThatCannotBeOpenedIsToldWithItsPathAndError) {
  struct Case {
    const char* what;
    const char* folder;
    std::function<void(const std::string& file)> spoil;  // given the database's Windows path
    const char* error;       // told to the sink
    const char* debug_line;  // in the SDK's debug log
  };
  const Case cases[] = {
      {"missing folder", "C:\\missing\\folder", [](const std::string&) {},
       "unable to open database file (SQLite 14)", "db init error:unable to open database file, path: "},
      {"a folder in the database's place", "C:\\ProgramData\\Morvane\\db",
       [](const std::string& file) { ASSERT_EQ(platform::CreateDirectories(file), 0u); },
       "unable to open database file (SQLite 14)", "db init error:unable to open database file, path: "},
      {"a file that is no database", "C:\\ProgramData\\Morvane\\db",
       [](const std::string& file) { ASSERT_EQ(platform::WriteFileBytes(file, std::string(4096, 'x')), 0u); },
       "file is not a database (SQLite 26)", "db query error:file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = RequestStorage::DbFilePath(c.folder, key_);
    c.spoil(file);
    std::vector<std::pair<std::string, std::string>> told;
    SetQueueOpenFailureSink([&](const std::string& path, const std::string& error) { told.emplace_back(path, error); });
    RequestStorage s(nullptr, &clock_);
    EXPECT_FALSE(s.Init(c.folder, config_));
    SetQueueOpenFailureSink(nullptr);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, file);
    EXPECT_EQ(told[0].second, c.error);
    EXPECT_NE(DebugLog().find(c.debug_line), std::string::npos) << DebugLog();
    platform::RemoveTree(file);
  }
}

}  // namespace
