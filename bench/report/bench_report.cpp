// Report SDK benchmark, against the Python report collector on loopback and against SQLite
// itself, all in one run on a fresh simulated machine:
//   1. TolvexClient::Report on the caller's thread, an event with 20 parameters: p50, p99.
//   2. Events per second through queue, upload pool and collector with the collector
//      answering after 0, 10 and 50 ms, and the same uploads sent straight from as many
//      threads (what the collector itself can take).
//   3. A burst of 100,000 events handed to the queue from 4 threads: events stored
//      (committed to the queue) per second and the peak resident memory during the burst,
//      against SQLite's own rate for one row per transaction with the same settings (WAL,
//      synchronous=FULL, the same table and row size) in the same folder. The events are
//      built before the clock starts (building is figure 1's), so both sides time storing
//      alone. The two run in turn for several rounds, the first alternating from round to
//      round, each after a sync and into a fresh database; the figures are the medians. Both
//      rates are printed: the ratio depends on what a synchronised commit costs on this disk.
// The last line is the ratio of the stored rate to SQLite's one-row-per-transaction rate.
//
//   bench_report [--burst N] [--latency N] [--rounds N]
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Spread(const std::vector<double>& v) {
  return fmt::format("{:.0f}..{:.0f}", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

Tolvex::ParamMap TwentyParams(int64_t i) {
  Tolvex::ParamMap p;
  for (int k = 0; k < 20; ++k) p[fmt::format("param_{:02}", k)] = fmt::format("value {} of event {}", k, i);
  return p;
}

// What TolvexClient::Report does, handed to a manager of the benchmark's own: Build makes
// the event, ReportTo builds and enqueues it.
struct Client : TolvexClient {
  static Tolvex::RequestPtr Build(const std::string& code, const Tolvex::ParamMap& params) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto request = Tolvex::MakeTolvexRequest(code, PrepareParams(code, params, now), kKey);
    request->event_time = now;
    return request;
  }
  static void ReportTo(TransportMgr& mgr, const std::string& code, const Tolvex::ParamMap& params) {
    mgr.Enqueue(Build(code, params));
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

// One row per transaction, as many as fit in `budget`, into a fresh database of its own.
double SqliteRowPerTransactionRate(const std::string& folder, int round, const std::string& content,
                                   std::chrono::milliseconds budget) {
  const std::string path = platform::HostPath(folder + fmt::format("\\sqlite_baseline_{}.db", round));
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
  int burst = 100000, latency_events = 5000, rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--burst")) burst = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--latency")) latency_events = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[++i]));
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
  for (const char* sub : {"\\client", "\\rtt0", "\\rtt10", "\\rtt50", "\\sqlite"})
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

  // 3. Bursts while the service cannot be reached (every attempt fails at once, so the queue
  //    also takes the retries' updates), in turn with SQLite's own rate.
  collector.Stop();
  // A stored row of this benchmark, for the baseline's row size.
  std::string content;
  {
    auto options = Tolvex::TransportOptions{};
    options.config = Config(root + "\\sample");
    platform::CreateDirectories(root + "\\sample");
    TransportMgr mgr(options);
    mgr.Init();
    Client::ReportTo(mgr, "bench_event", TwentyParams(0));
    if (!report_test::WaitFor([&] { return mgr.stats().stored >= 1; }, 60s)) {
      std::fprintf(stderr, "the queue stored no event\n");
      return 1;
    }
    SQLite::Database db(platform::HostPath(Tolvex::RequestStorage::DbFilePath(root + "\\sample", kKey)),
                        SQLite::OPEN_READONLY);
    content = db.execAndGet("SELECT event_content FROM tolvex_events LIMIT 1").getString();
    mgr.Uninit();
  }

  std::vector<double> stored_rates, sqlite_rates;
  uint64_t peak_kib = 0, before_kib = 0;  // of the round whose burst added the most
  bool all_stored = true;
  auto burst_round = [&](int round) {
    const std::string folder = root + fmt::format("\\burst{}", round);
    platform::CreateDirectories(folder);
    std::vector<std::vector<Tolvex::RequestPtr>> built(kBurstThreads);
    for (int t = 0; t < kBurstThreads; ++t)
      for (int i = t; i < burst; i += kBurstThreads) built[t].push_back(Client::Build("bench_event", TwentyParams(i)));
    auto options = Tolvex::TransportOptions{};
    options.config = Config(folder);
    TransportMgr mgr(options);
    mgr.Init();
    ::sync();
    ResetPeakRss();
    const uint64_t before = PeakRssKib();
    const auto t0 = Clock::now();
    std::vector<std::thread> reporters;
    for (int t = 0; t < kBurstThreads; ++t)
      reporters.emplace_back([&, t] {
        for (auto& request : built[t]) mgr.Enqueue(std::move(request));
      });
    for (auto& r : reporters) r.join();
    const double enqueue_secs = Seconds(Clock::now() - t0);
    const bool all = report_test::WaitFor([&] { return mgr.stats().stored >= static_cast<uint64_t>(burst); }, 600s);
    const double secs = Seconds(Clock::now() - t0);
    const uint64_t peak = PeakRssKib();
    if (peak - before >= peak_kib - before_kib) {
      peak_kib = peak;
      before_kib = before;
    }
    all_stored = all_stored && all;
    mgr.Uninit();
    stored_rates.push_back(burst / secs);
    std::printf("round %d  queue:  %.0f events/s stored (%.0f enqueued/s)%s\n", round + 1, burst / secs,
                burst / enqueue_secs, all ? "" : " (NOT ALL STORED)");
    std::fflush(stdout);
  };
  auto sqlite_round = [&](int round) {
    ::sync();
    sqlite_rates.push_back(SqliteRowPerTransactionRate(root + "\\sqlite", round, content, 3000ms));
    std::printf("round %d  SQLite: %.0f rows/s\n", round + 1, sqlite_rates.back());
    std::fflush(stdout);
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      burst_round(round);
      sqlite_round(round);
    } else {
      sqlite_round(round);
      burst_round(round);
    }
  }
  const double stored_rate = Median(stored_rates), sqlite_rate = Median(sqlite_rates);
  std::printf("Burst of %d events built beforehand, enqueued from %d threads: %.0f events/s stored (%s), median of "
              "%d rounds%s\n",
              burst, kBurstThreads, stored_rate, Spread(stored_rates).c_str(), rounds,
              all_stored ? "" : " (NOT ALL STORED)");
  std::printf("Peak resident memory during a burst: %.1f MiB, %.1f MiB above the %.1f MiB held before it (the "
              "built events among them)\n",
              peak_kib / 1024.0, static_cast<double>(peak_kib - before_kib) / 1024.0,
              before_kib / 1024.0);
  std::printf("SQLite, one row (%zu bytes) per transaction, WAL, synchronous=FULL: %.0f rows/s (%s), median of %d "
              "rounds of 3 s\n",
              content.size(), sqlite_rate, Spread(sqlite_rates).c_str(), rounds);
  std::printf("stored events/s against SQLite's one-row-per-transaction rate: %.1fx (goal: at least 10x)\n",
              stored_rate / sqlite_rate);
  return 0;
}
