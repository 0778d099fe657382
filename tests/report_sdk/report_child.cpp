// A reporting process for the report SDK's process tests: it sets the SDK up through its
// exported interface, reports numbered events ("child_event" with "n" and, as a common
// parameter, "round"), and shuts the transport down as the installer does.
//
//   report_sdk_child --db WINDOWS_FOLDER --key APP_KEY [--round R] [--events N (-1: until killed)]
//                    [--interval-us U] [--journal HOST_FILE] [--pass-ms P] [--load-ms L]
//                    [--uninit-ms W] [--debug 0|1] [--log WINDOWS_PATH] [--wait-stdin]
//                    [--throwing-getter] [--late-events K]
// Prints "ready" once the SDK runs, "reported N" after the last event, and "done" after
// the shut-down; with --late-events it then reports K events "late_event" (with "n") and
// prints "late K". The journal (append-only, survives SIGKILL) gets "F n" each time every
// event numbered below n is committed to the queue.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "report_sdk/src/report/utils/log/log.h"

namespace {

std::atomic<int64_t> g_accepted{0};
int64_t g_snapshot = 0;   // transport thread only
int64_t g_written = -1;   // transport thread only
int g_journal = -1;

void Journal(const std::string& line) {
  if (g_journal >= 0) (void)!::write(g_journal, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string db, key = "CHILDKEY00000001", round = "0", journal, log;
  int64_t events = 0, late_events = 0, interval_us = 0, pass_ms = 300, load_ms = 5000, uninit_ms = 1000;
  bool debug = false, wait_stdin = false, throwing_getter = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--db") db = next();
    else if (a == "--key") key = next();
    else if (a == "--round") round = next();
    else if (a == "--events") events = std::atoll(next().c_str());
    else if (a == "--interval-us") interval_us = std::atoll(next().c_str());
    else if (a == "--journal") journal = next();
    else if (a == "--pass-ms") pass_ms = std::atoll(next().c_str());
    else if (a == "--load-ms") load_ms = std::atoll(next().c_str());
    else if (a == "--uninit-ms") uninit_ms = std::atoll(next().c_str());
    else if (a == "--debug") debug = next() == "1";
    else if (a == "--log") log = next();
    else if (a == "--wait-stdin") wait_stdin = true;
    else if (a == "--throwing-getter") throwing_getter = true;
    else if (a == "--late-events") late_events = std::atoll(next().c_str());
  }
  if (!journal.empty()) g_journal = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  Tolvex::testing::ResetLogger(log.empty() ? "C:\\report_child.log" : log);

  Tolvex::TransportOptions options;
  options.timings.pass_interval = std::chrono::milliseconds(pass_ms);
  options.timings.load_interval = std::chrono::milliseconds(load_ms);
  options.before_flush = [] { g_snapshot = g_accepted.load(); };
  options.after_pass = [](bool durable) {
    if (durable && g_snapshot > g_written) {
      g_written = g_snapshot;
      Journal("F " + std::to_string(g_snapshot) + "\n");
    }
  };
  TransportMgr::Instance().Configure(options);

  TolvexConfig config;
  config.app_key = key;
  config.transport = 1;
  config.debug = debug;
  config.db_path = db;
  config.storage_enabled = 1;
  config.uninit_wait_ms = static_cast<int32_t>(uninit_ms);
  TolvexClient::InitSDK(config);
  TolvexClient::set_common_params({{"round", round}});
  Tolvex::GetterMap getters{{"pid", [] { return std::to_string(::getpid()); }}};
  if (throwing_getter) getters["broken"] = []() -> std::string { throw std::runtime_error("no value"); };
  TolvexClient::set_common_param_getters(getters);
  std::printf("ready\n");
  std::fflush(stdout);

  for (int64_t n = 0; events < 0 || n < events; ++n) {
    TolvexClient::Report("child_event", {{"n", std::to_string(n)}}, Tolvex::RequestPriority::kNormal);
    g_accepted = n + 1;
    if (interval_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
  }
  std::printf("reported %lld\n", static_cast<long long>(events));
  std::fflush(stdout);
  if (wait_stdin) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  TransportMgr::Instance().Uninit();
  std::printf("done\n");
  std::fflush(stdout);
  if (late_events > 0) {
    // As a status thread that still reports while the process ends.
    for (int64_t n = 0; n < late_events; ++n)
      TolvexClient::Report("late_event", {{"n", std::to_string(n)}}, Tolvex::RequestPriority::kNormal);
    std::printf("late %lld\n", static_cast<long long>(late_events));
    std::fflush(stdout);
  }
  if (g_journal >= 0) ::close(g_journal);
  return 0;
}
