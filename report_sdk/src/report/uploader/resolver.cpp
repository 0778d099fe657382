/*
 * Resolves a host name to one IPv4 address, and reads the report service's host and port from the
 * settings. Both lookup forms first ask ResolveLocally, which answers from an override entry or an
 * IPv4 literal without the system resolver; otherwise ResolveByName takes the first AF_INET
 * address from getaddrinfo. The bounded form hands the lookup to a detached helper that shares a
 * Lookup record with the caller and signals its eventfd when done, while the caller polls that
 * eventfd and the cancel descriptor until the limit runs out.
 */
#include "report_sdk/src/report/uploader/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"

namespace Tolvex {

namespace {

// An override or an IPv4 literal: known without asking the system's resolver.
std::optional<std::optional<in_addr>> ResolveLocally(const std::string& host) {
  // A named host whose entry is not an address resolves to nothing.
  if (auto entry = platform::ResolverOverrideEntry(host)) {
    in_addr a{};
    // An engaged outer optional means the answer is settled here, so an override whose text is not
    // an IPv4 address yields "no address" and getaddrinfo is never asked for that name.
    if (!entry->empty() && ::inet_pton(AF_INET, entry->c_str(), &a) == 1) return std::optional<in_addr>(a);
    return std::optional<in_addr>();
  }
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return std::optional<in_addr>(a);
  // The empty outer optional tells callers to go on to the system resolver.
  return std::nullopt;
}

std::optional<in_addr> ResolveByName(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Even with AF_INET in the hints, the loop below still checks each entry's family before reading
  // it as sockaddr_in.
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

// Shared by a bounded lookup and its helper thread; whichever ends last frees it.
struct Lookup {
  // EFD_NONBLOCK keeps the helper's write from blocking; a failed eventfd leaves fd negative,
  // which the bounded lookup checks before using it.
  Lookup() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Lookup() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::mutex mu;
  std::optional<in_addr> result;  // guarded by mu
};

}  // namespace

std::optional<in_addr> ResolveIPv4(const std::string& host) {
  if (host.empty()) return std::nullopt;
  if (auto local = ResolveLocally(host)) return *local;
  return ResolveByName(host);
}

std::optional<in_addr> ResolveIPv4(const std::string& host, std::chrono::milliseconds limit, int cancel_fd) {
  if (host.empty()) return std::nullopt;
  if (auto local = ResolveLocally(host)) return *local;
  auto lookup = std::make_shared<Lookup>();
  // Without an event descriptor there is nothing to wait on, so the lookup runs unbounded on the
  // calling thread.
  if (lookup->fd < 0) return ResolveByName(host);
  // The lambda holds its own shared_ptr, so the record and its descriptor stay valid after the
  // caller returns on a time-out or a cancel.
  auto resolve = [lookup, host] {
    auto r = ResolveByName(host);
    {
      std::lock_guard lk(lookup->mu);
      lookup->result = r;
    }
    uint64_t one = 1;
    (void)!::write(lookup->fd, &one, sizeof one);
  };
  if (platform::TryStartDetached("report.resolve", std::move(resolve))) return ResolveByName(host);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remaining time is computed again on each turn, so an EINTR retry never extends the
    // overall limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p[2] = {{lookup->fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int rc = ::poll(p, cancel_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    // Checking the lookup's descriptor first means a result that is ready is returned even when
    // the cancel descriptor is also readable.
    if (p[0].revents & POLLIN) {
      std::lock_guard lk(lookup->mu);
      return lookup->result;
    }
    return std::nullopt;  // cancelled
  }
}

std::string ReportServiceHost() {
  auto v = platform::SettingAt("/report/host");
  // A missing, non-string or empty setting falls back to kDefaultReportHost.
  return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : kDefaultReportHost;
}

int ReportServicePort() {
  auto v = platform::SettingAt("/report/port");
  if (v.is_number_integer()) {
    auto p = v.get<int64_t>();
    // Only ports 1 to 65535 are accepted; 0, negative or larger values, or a non-integer setting,
    // give kDefaultReportPort.
    if (p > 0 && p < 65536) return static_cast<int>(p);
  }
  return kDefaultReportPort;
}

}  // namespace Tolvex
