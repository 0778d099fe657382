// The component-list request of a first install: which components make up the product and
// where their archives lie.
//
// Runs on the install job's worker thread: up to 15 libcurl posts 2 s apart (the sleeper is
// a parameter so tests run the schedule without waiting), then one WinHTTP post. On failure
// it writes the result code and detail codes into the configuration (GConfig, without a
// lock, as every writer of them does), from which the job's failure report and the exit
// code are taken:
//   104  the request body cannot be serialised
//   1    every libcurl post failed (detail 0/1: status and libcurl code of the last one;
//        when WinHTTP fails too, detail 2/3: its status and error code); a WinHTTP post that
//        then succeeds sets the result code and detail codes 0 and 1 back to 0
//   6    the answer's "code" is not 0 or its component list is empty
// An answer that is not JSON or has a wrong shape leaves the result code as it was.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "src/base/text/retry.h"
#include "src/tool/client_update_fetcher/client_update_info.h"

inline constexpr int kClientUpdateAttempts = 15;
inline constexpr int kClientUpdateRetryWaitMs = 2000;

// The wait after each failed libcurl post: kClientUpdateRetryWaitMs, unless the machine's
// setting "/backend/client_update_retry_ms" names another (runs of the whole program in
// tests shorten it; in-process callers pass a sleeper instead).
int ClientUpdateRetryWaitMs();

// {"env_info":{...},"guid":"<device id>","oem_type":0,"scene":2,"supply_channel":<channel>}
nlohmann::json BuildClientUpdateRequest();

// The answer's component list, or none on any failure (see above).
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const base::RetrySleeper& sleeper = base::SteadySleep);
