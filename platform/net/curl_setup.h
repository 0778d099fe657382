// What every libcurl transfer of the program's HTTP layer shares with the machine: TLS
// verification and the deployment's trust, and the host-name overrides of the settings.
//
// - TLS: peer and host are always verified, against the system's CA bundle plus the
//   certificates of the setting "/tls/ca_file" (a Windows path of the simulated machine or a
//   host path, one or more PEM certificates; an unreadable or empty file adds nothing).
//   Only http and https may be used, also by a redirect.
// - Names: the setting "/resolver/overrides" (host name -> IPv4 address text, names compared
//   without regard to case) points names at other addresses, so tests and the demo can
//   reach loopback peers under the deployment's host names; a name without an override goes
//   to the system's resolver.
//
// A CurlNetSetup is made for one transfer and must outlive it: libcurl keeps pointers to its
// resolve list and certificates. One thread uses it; the settings are read when it is made.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The override address of `host`, or none.
std::optional<std::string> ResolverOverride(std::string_view host);

class CurlNetSetup {
 public:
  CurlNetSetup();
  ~CurlNetSetup();
  CurlNetSetup(const CurlNetSetup&) = delete;
  CurlNetSetup& operator=(const CurlNetSetup&) = delete;

  // Sets verification, trust, protocols and the resolve entries (every overridden name at
  // the ports of `url`, 80 and 443, so a redirect to another overridden name resolves too).
  // False when libcurl refused a setting that keeps the transfer safe; the caller must not
  // run the transfer then.
  bool Apply(CURL* curl, std::string_view url);

  // Number of extra CA certificates read from the settings.
  size_t extra_ca_count() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
