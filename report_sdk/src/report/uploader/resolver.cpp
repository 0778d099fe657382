#include "report_sdk/src/report/uploader/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace Tolvex {

std::optional<in_addr> ResolveIPv4(const std::string& host) {
  if (host.empty()) return std::nullopt;
  auto overrides = platform::SettingAt("/resolver/overrides");
  if (overrides.is_object()) {
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      if (!platform::EqualsNoCase(it.key(), host) || !it.value().is_string()) continue;
      in_addr a{};
      if (::inet_pton(AF_INET, it.value().get<std::string>().c_str(), &a) == 1) return a;
      return std::nullopt;
    }
  }
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<in_addr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr) {
      out = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
      break;
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::string ReportServiceHost() {
  auto v = platform::SettingAt("/report/host");
  return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : kDefaultReportHost;
}

int ReportServicePort() {
  auto v = platform::SettingAt("/report/port");
  if (v.is_number_integer()) {
    auto p = v.get<int64_t>();
    if (p > 0 && p < 65536) return static_cast<int>(p);
  }
  return kDefaultReportPort;
}

}  // namespace Tolvex
