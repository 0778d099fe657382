// The report set-up of start-up: the report SDK's configuration, the static report
// parameters (machine and installation facts fixed for the run), the parameter getters
// (facts evaluated for every event), the reporter's start, and the one-shot probe thread
// that stores the Hyper-V and VT states for the product's other programs.
//
//   InitReport();   // start-up, main thread, once; afterwards any thread may report
//
// The SDK adds the static parameters and every getter's value to each event it takes, so
// every event of the run carries them, also those without the installer's common
// parameters.
//
// Threads: InitReport, BuildReportConfig and InitStaticParams on the main thread during
// start-up; the getters on any thread, several at once; ProbeThreadMain on its own detached
// thread. Nothing here fails: a fact that cannot be had gives its default text.
#pragma once

#include <chrono>

#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "src/morvane_report/reporter/reporter.h"

namespace morvane_report {

// Configures the SDK (transport 1, storage on, 1000 ms shut-down wait, BuildReportConfig),
// fills both parameter maps, starts the reporter with them and, once per process, starts
// the probe thread.
void InitReport();
// app_key: the product's application key (setting "/report/app_key", also given to the
// device-identifier library); debug: HKLM number "DEV_enable_tolvex_debug" under the
// product key equal to 1; db_path: the application-data "db" folder, created when missing.
void BuildReportConfig(TolvexConfig& config);
// The 23 fixed parameters, each computed once, here. "install_source" is the run's own
// while it is not yet recorded (param::SetUnrecordedAttribution), else the product's HKLM
// "InstallSource".
void InitStaticParams(ReportParams& params);
// The probe thread's body: 500 ms after it started, RunStartupProbes.
void ProbeThreadMain();
// Stores "HyperVState" and "VtState" (not on Windows 7) and marks the graphics record ready.
void RunStartupProbes();
// Tests that start the probe thread: waits until its pass has ended; false after `limit`.
bool WaitProbeThreadForTesting(std::chrono::milliseconds limit);

namespace param {

// Inserts the 40 per-event getters (InitSarvoTeskGuid's four among them).
void InitVolatileParams(ParamGetters& getters);
// "s36" (the Sarvo identifier), "guid" (the SDK's device identifier), "tesk40" and "tesk32"
// (empty).
void InitSarvoTeskGuid(ParamGetters& getters);

}  // namespace param

}  // namespace morvane_report
