// The user's Internet proxy settings and the automatic proxy lookup of WinHTTP, answered
// from the simulated machine's facts (machine.json, key "proxy"):
//
//   "proxy": {
//     "auto_detect": false,        // "Automatically detect settings"
//     "auto_config_url": "",       // "Use automatic configuration script"
//     "server": "",                // "Use a proxy server": "host:port" or "http=..;https=.."
//     "bypass": "",                // its exceptions, ";" separated, "<local>" allowed
//     "read_error": 0,             // a Windows error that reading the settings fails with
//     "script_proxy": "...",       // the proxy the configuration script names for every URL
//                                  // ("" = direct); absent: the script cannot be had
//     "script_bypass": ""
//   }
//
// Every value is optional; a machine without the key has no proxy settings. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/winhttp/winhttp.h"

namespace platform {

struct WinHttpIeProxyConfig {
  bool auto_detect = false;
  std::string auto_config_url;
  std::string proxy;
  std::string proxy_bypass;
};
// WinHttpGetIEProxyConfigForCurrentUser: 0 and the settings, or "read_error".
uint32_t WinHttpGetIEProxyConfigForCurrentUser(WinHttpIeProxyConfig* out);

struct WinHttpAutoProxyOptions {
  bool auto_detect = false;  // WINHTTP_AUTOPROXY_AUTO_DETECT (DHCP and DNS)
  std::string auto_config_url;
  bool auto_logon_if_challenged = false;
};
// WinHttpGetProxyForUrl: the proxy that the configuration script names for `url` (empty for
// direct); 12167 when a script URL was given but the machine has no script answer, 12180 when
// only detection was asked and found nothing, 87 when neither was asked.
uint32_t WinHttpGetProxyForUrl(const WinHttpSession& session, std::string_view url,
                               const WinHttpAutoProxyOptions& options, WinHttpProxyInfo* out);

// The proxy a request to `host` of a scheme uses under `info`: "host:port", or empty for
// direct (empty proxy, or `host` matched by the bypass list).
std::string ProxyForHost(const WinHttpProxyInfo& info, bool secure, std::string_view host);

}  // namespace platform
