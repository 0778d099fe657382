// Host name resolution for the report upload, safe to call from many threads at once.
//
// The deployment setting "/resolver/overrides" (an object of host name -> IPv4 address
// text, names compared without regard to case) is consulted first, so tests and the demo can
// point the service's name at a loopback peer; then an IPv4 literal is taken as it is; then
// getaddrinfo (AF_INET) gives the first address.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>

namespace Tolvex {

std::optional<in_addr> ResolveIPv4(const std::string& host);
// The same with a bound: a name lookup runs on a helper thread of its own and is given up
// (left to finish alone) after `limit` or as soon as `cancel_fd` (may be -1) is readable,
// so a resolver that does not answer cannot hold an upload thread.
std::optional<in_addr> ResolveIPv4(const std::string& host, std::chrono::milliseconds limit, int cancel_fd);

// The report service's address: settings "/report/host" and "/report/port" (defaults
// kDefaultReportHost and 8081).
inline constexpr const char* kDefaultReportHost = "report.tolvex.example";
inline constexpr int kDefaultReportPort = 8081;
std::string ReportServiceHost();
int ReportServicePort();

}  // namespace Tolvex
