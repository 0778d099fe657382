/*
 * Exports a channel's event lines to a new file: EvtExportLog asks EventQueryWindowMs for the
 * look-back, opens the channel, refuses an existing target, then copies either every line or those
 * whose leading millisecond stamp lies within the window.
 */
#include "platform/system/event_log.h"

#include <chrono>
#include <fstream>
#include <regex>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

std::optional<int64_t> EventQueryWindowMs(std::string_view query) {
  // The query must match in full, spacing and case included; capping N at 15 digits keeps stoll
  // below int64 overflow.
  static const std::regex kTimeQuery(
      R"(Event\[System\[TimeCreated\[timediff\(@SystemTime\) <= ([0-9]{1,15})\]\]\])");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(query.begin(), query.end(), m, kTimeQuery)) return std::nullopt;
  return std::stoll(m[1].str());
}

uint32_t EvtExportLog(std::string_view channel, std::string_view query, const std::string& target_path,
                      uint32_t flags) {
  // A separator or dot in the name is refused, keeping the channel one file in the eventlog
  // folder.
  if (!(flags & kEvtExportLogChannelPath) || channel.empty() ||
      channel.find_first_of("\\/.") != std::string_view::npos)
    return kErrorInvalidParameter;
  const std::optional<int64_t> window = EventQueryWindowMs(query);
  if (!window && query != "*") return kErrorEvtInvalidQuery;
  std::ifstream in(MachineRoot() + "/eventlog/" + std::string(channel) + ".log", std::ios::binary);
  if (!in) return kErrorEvtChannelNotFound;
  if (PathExists(target_path)) return kErrorFileExists;

  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::string selected, line;
  while (std::getline(in, line)) {
    if (window) {
      size_t used = 0;
      int64_t written_ms = 0;
      try {
        written_ms = std::stoll(line, &used);
      } catch (const std::exception&) {
        continue;  // not an event line
      }
      // Example: window 60000, now 1000000, stamp 950000 gives 50000, kept; lines stamped after
      // now are kept too.
      if (used == 0 || now_ms - written_ms > *window) continue;
    }
    selected += line;
    selected += '\n';
  }
  return WriteFileBytes(target_path, selected);
}

}  // namespace platform
