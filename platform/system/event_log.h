// The event log of the simulated machine and its export (EvtExportLog).
//
// Each channel ("Application", "System") is the text file "eventlog/<channel>.log" in the
// machine root, one event per line: the time it was written in milliseconds since
// 1970-01-01 UTC, a tab, and the event's text. Tests and the demo write these files; nothing
// in the program writes them.
//
// The export understands the queries "*" (every event) and
// "Event[System[TimeCreated[timediff(@SystemTime) <= N]]]" (events of the last N ms, as of
// the machine's system clock) and writes the selected lines unchanged to the target file, in
// their order. Codes as Windows gives them: 15007 channel not found, 15001 query not
// understood, 80 the target exists, otherwise the file's own codes. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

constexpr uint32_t kEvtExportLogChannelPath = 0x1;
constexpr uint32_t kErrorEvtInvalidQuery = 15001;
constexpr uint32_t kErrorEvtChannelNotFound = 15007;
constexpr uint32_t kErrorFileExists = 80;

// `target_path` is a Windows path; `flags` must carry kEvtExportLogChannelPath (87 else).
uint32_t EvtExportLog(std::string_view channel, std::string_view query, const std::string& target_path,
                      uint32_t flags);

// The look-back of a time query in ms; none for "*" or a query of another form.
std::optional<int64_t> EventQueryWindowMs(std::string_view query);

}  // namespace platform
