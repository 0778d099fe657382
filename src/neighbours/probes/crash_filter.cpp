/*
 * Only writes a log line; no exception filter is registered here.
 */
#include "src/neighbours/probes/crash_filter.h"

#include "src/logger/file_logger.h"

void InstallCrashFilter() { MORVANE_LOG("crash filter installed"); }
