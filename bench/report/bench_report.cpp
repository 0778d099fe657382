// Report SDK benchmark, against the Python report collector on loopback and against SQLite
// itself, all in one run on a fresh simulated machine:
//   1. TolvexClient::Report on the caller's thread, an event with 20 parameters: p50, p99.
//   2. Events per second through queue, upload pool and collector with the collector
//      answering after 0, 10 and 50 ms, and the same uploads sent straight from as many
//      threads (what the collector itself can take).
//   3. A burst of 100,000 reports: events stored (committed to the queue) per second, the
//      report calls per second and the peak resident memory during the burst, against
//      SQLite's own rate for one row per transaction with the same settings (WAL,
//      synchronous=FULL, the same table and row size) in the same folder.
// The last line is the ratio of the stored rate to SQLite's one-row-per-transaction rate.
//
//   bench_report [--burst N] [--latency N]
#include <sys/resource.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "report_sdk/src/report/protect/protection.h"
#include "report_sdk/src/report/storage/request_storage.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "report_sdk/src/report/uploader/resolver.h"
#include "report_sdk/src/report/utils/log/log.h"
#include "report_sdk/src/report/utils/tolvexutils/ini_cache.h"
#include "tests/report_sdk/collector_fixture.h"
#include "tests/support/machine_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKey = "BENCHKEY00000001";
constexpr int kBurstThreads = 4;  // Report is called from any thread

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Tolvex::ParamMap TwentyParams(int64_t i) {
  Tolvex::ParamMap p;
  for (int k = 0; k < 20; ++k) p[fmt::format("param_{:02}", k)] = fmt::format("value {} of event {}", k, i);
  return p;
}

// What TolvexClient::Report does, handed to a manager of the benchmark's own.
struct Client : TolvexClient {
  static void ReportTo(TransportMgr& mgr, const std::string& code, const Tolvex::ParamMap& params) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto request = Tolvex::MakeTolvexRequest(code, PrepareParams(code, params, now), kKey);
    request->event_time = now;
    mgr.Enqueue(std::move(request));
  }
};

uint64_t PeakRssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

TolvexConfig Config(const std::string& folder) {
  TolvexConfig c;
  c.app_key = kKey;
  c.transport = 1;
  c.db_path = folder;
  c.storage_enabled = 1;
  c.uninit_wait_ms = 1000;
  return c;
}

// One row per transaction, as many as fit in `budget`, into a queue table of its own.
double SqliteRowPerTransactionRate(const std::string& folder, const std::string& content,
                                   std::chrono::milliseconds budget) {
  const std::string path = platform::HostPath(folder + "\\sqlite_baseline.db");
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE IF NOT EXISTS tolvex_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
      "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
      "INTEGER)");
  db.exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
  SQLite::Statement insert(db,
                           "INSERT INTO tolvex_events (event_code, priority, report_count, event_time, "
                           "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)");
  int rows = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < budget) {
    insert.reset();
    insert.bind(1, "bench_event");
    insert.bind(2, 0);
    insert.bind(3, 0);
    insert.bind(4, static_cast<int64_t>(1765432109876));
    insert.bind(5, content.data(), static_cast<int>(content.size()));
    insert.bind(6, 0);
    insert.bind(7, 1);
    insert.exec();  // autocommit: one transaction, synchronised
    ++rows;
  }
  return rows / Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  int burst = 100000, latency_events = 5000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--burst")) burst = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--latency")) latency_events = std::atoi(argv[++i]);
  }
  testing_support::ScopedMachineRoot machine;
  char tmpl[] = "/tmp/bench-report-XXXXXX";
  report_test::Collector collector(::mkdtemp(tmpl));
  if (!collector.MakeKeys() || !collector.Start()) {
    std::fprintf(stderr, "the report collector did not start\n");
    return 1;
  }
  Tolvex::DisableLogging();  // as in production without the debug switch
  const std::string root = "C:\\ProgramData\\Morvane\\db";
  for (const char* sub : {"\\client", "\\rtt0", "\\rtt10", "\\rtt50", "\\burst", "\\sqlite"})
    platform::CreateDirectories(root + sub);

  // 1. Report on the caller's thread, through the process's own SDK.
  TolvexClient::InitSDK(Config(root + "\\client"));
  TolvexClient::set_common_params({{"biz_id", "Morvane"}});
  for (int i = 0; i < 200; ++i) TolvexClient::Report("bench_event", TwentyParams(i), Tolvex::RequestPriority::kNormal);
  std::vector<double> us;
  us.reserve(latency_events);
  for (int i = 0; i < latency_events; ++i) {
    auto params = TwentyParams(i);
    auto t0 = Clock::now();
    TolvexClient::Report("bench_event", params, Tolvex::RequestPriority::kNormal);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("Report, 20 parameters, caller's thread (%d calls): p50 %.1f us, p99 %.1f us\n", latency_events,
              us[us.size() / 2], us[us.size() * 99 / 100]);
  TolvexClient::UninitSDK();

  // 2. Through queue, upload pool and collector at three round trips.
  for (auto [rtt, events] : {std::pair<int, int>{0, 800}, {10, 400}, {50, 200}}) {
    collector.SetBehaviour(fmt::format("normal delay_ms={}", rtt));
    auto options = Tolvex::TransportOptions{};
    options.config = Config(root + fmt::format("\\rtt{}", rtt));
    TransportMgr mgr(options);
    mgr.Init();
    const auto t0 = Clock::now();
    for (int i = 0; i < events; ++i) Client::ReportTo(mgr, "bench_event", TwentyParams(i));
    bool all = report_test::WaitFor([&] { return mgr.stats().succeeded >= static_cast<uint64_t>(events); }, 300s);
    const double secs = Seconds(Clock::now() - t0);
    mgr.Uninit();
    // The same number of threads uploading ready bodies straight to the collector: what the
    // service itself can take.
    std::string body;
    Tolvex::BuildReportRequest(kKey, "bench_event", TwentyParams(0), &body);
    std::atomic<int> sent{0};
    const auto d0 = Clock::now();
    std::vector<std::thread> direct;
    for (uint32_t t = 0; t < mgr.workers(); ++t)
      direct.emplace_back([&] {
        Tolvex::TcpUploader uploader;
        while (sent.fetch_add(1) < events) {
          std::string answer;
          uploader.Upload(Tolvex::ReportServiceHost(), Tolvex::ReportServicePort(), body, answer);
        }
      });
    for (auto& t : direct) t.join();
    const double direct_secs = Seconds(Clock::now() - d0);
    std::printf("Round trip %2d ms: %.0f events/s through queue and %u upload threads (%d events%s); "
                "%.0f uploads/s straight from %u threads\n",
                rtt, events / secs, mgr.workers(), events, all ? "" : ", NOT ALL ARRIVED", events / direct_secs,
                mgr.workers());
  }
  collector.SetBehaviour("normal");

  // 3. A burst of reports while the service cannot be reached (every attempt fails at once,
  //    so the queue also takes the retries' updates).
  collector.Stop();
  double stored_rate = 0;
  std::string content;
  {
    auto options = Tolvex::TransportOptions{};
    options.config = Config(root + "\\burst");
    TransportMgr mgr(options);
    mgr.Init();
    ResetPeakRss();
    const uint64_t rss_before = PeakRssKib();
    const auto t0 = Clock::now();
    std::vector<std::thread> reporters;
    for (int t = 0; t < kBurstThreads; ++t)
      reporters.emplace_back([&, t] {
        for (int i = t; i < burst; i += kBurstThreads) Client::ReportTo(mgr, "bench_event", TwentyParams(i));
      });
    for (auto& r : reporters) r.join();
    const double call_secs = Seconds(Clock::now() - t0);
    bool all = report_test::WaitFor([&] { return mgr.stats().stored >= static_cast<uint64_t>(burst); }, 600s);
    const double secs = Seconds(Clock::now() - t0);
    const uint64_t peak = PeakRssKib();
    stored_rate = burst / secs;
    std::printf("Burst of %d reports from %d threads: %.0f report calls/s; %.0f events/s stored%s\n", burst,
                kBurstThreads, burst / call_secs, stored_rate, all ? "" : " (NOT ALL STORED)");
    std::printf("Peak resident memory during the burst: %.1f MiB (%.1f MiB before it)\n", peak / 1024.0,
                rss_before / 1024.0);
    // A stored row of this benchmark, for the baseline's row size.
    SQLite::Database db(platform::HostPath(Tolvex::RequestStorage::DbFilePath(root + "\\burst", kKey)),
                        SQLite::OPEN_READONLY);
    content = db.execAndGet("SELECT event_content FROM tolvex_events LIMIT 1").getString();
    mgr.Uninit();
  }

  const double sqlite_rate = SqliteRowPerTransactionRate(root + "\\sqlite", content, 3000ms);
  std::printf("SQLite, one row (%zu bytes) per transaction, WAL, synchronous=FULL: %.0f rows/s\n", content.size(),
              sqlite_rate);
  std::printf("stored events/s against SQLite's one-row-per-transaction rate: %.1fx (goal: at least 10x)\n",
              stored_rate / sqlite_rate);
  return 0;
}
