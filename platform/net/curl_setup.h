// What every libcurl transfer of the program shares with the machine: TLS verification and
// the deployment's trust, and the host-name overrides of the settings. Every libcurl user
// (the HTTP layer, the WinHTTP substitute, the installer download, the segmented downloader)
// sets its handles up through this one class, so they all trust and resolve alike.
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
// A CurlNetSetup reads the settings when it is made. Reading the system's bundle is the costly
// part of a connection's start, so the process reads it once, when its first TLS connection
// starts (a request that fails before, on the name say, reads nothing), and every set-up
// shares the store made from it, with the settings' certificates added: set-ups that bring
// the same certificates share one store. One set-up may serve many transfers, on several
// threads at once (`Apply` is safe to call concurrently); it must outlive every transfer it
// was applied to: libcurl keeps pointers to its resolve lists and its trust.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// How many times this process has read the system's CA bundle: at most once.
size_t SystemCaBundleReads();

// The override address of `host`, or none (also when its entry is not an address: libcurl
// then asks the system's resolver).
std::optional<std::string> ResolverOverride(std::string_view host);

class CurlNetSetup {
 public:
  // What became of the setting "/tls/ca_file".
  enum class CaFile { kNotSet, kRead, kUnreadable, kNoCertificate };

  // Told of each option libcurl refused: its text as "CURLOPT_NAME, value" and the code.
  using RefusedOption = std::function<void(const char* option, CURLcode code)>;

  CurlNetSetup();
  ~CurlNetSetup();
  CurlNetSetup(const CurlNetSetup&) = delete;
  CurlNetSetup& operator=(const CurlNetSetup&) = delete;

  // Sets verification, trust, protocols and the resolve entries (every overridden name at
  // the ports of `url`, 80 and 443, so a redirect to another overridden name resolves too).
  // False when libcurl refused a setting that keeps the transfer safe; the caller must not
  // run the transfer then.
  bool Apply(CURL* curl, std::string_view url, const RefusedOption& refused = {}) const;

  // Number of extra CA certificates read from the settings.
  size_t extra_ca_count() const;
  CaFile ca_file_state() const;
  // The setting's path as given (empty when not set).
  const std::string& ca_file() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
