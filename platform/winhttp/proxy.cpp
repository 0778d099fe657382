/*
 * Answers WinHTTP proxy queries from the /proxy object of the machine facts and picks the proxy
 * for one host. The IE configuration and the script result are copied out of fact fields, while a
 * read_error fact or a missing script answer turns into the matching error. ProxyForHost then
 * applies a bypass list and the per-scheme entries of a proxy list, sharing the list splitting and
 * wildcard helpers.
 */
#include "platform/winhttp/proxy.h"

#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

namespace {

// Missing or non-string fields read as empty.
std::string TextFact(const nlohmann::json& proxy, const char* key) {
  auto it = proxy.find(key);
  return it != proxy.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Entries of a WinHTTP list: separated by ';' or white space, empty ones dropped.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// '*' matches any run of characters; the rest compares without regard to case.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && ToLowerAscii(pattern.substr(p, 1)) == ToLowerAscii(text.substr(t, 1))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Bypassed(std::string_view bypass, std::string_view host) {
  for (const auto& entry : SplitList(bypass)) {
    // <local> bypasses any host name without a dot, such as intranet but not intranet.corp.
    if (EqualsNoCase(entry, "<local>")) {
      if (host.find('.') == std::string_view::npos) return true;
      continue;
    }
    std::string_view pattern = entry;
    // "http://name" names the host too.
    if (auto pos = pattern.find("://"); pos != std::string_view::npos) pattern.remove_prefix(pos + 3);
    if (WildcardMatch(pattern, host)) return true;
  }
  return false;
}

}  // namespace

uint32_t WinHttpGetIEProxyConfigForCurrentUser(WinHttpIeProxyConfig* out) {
  // out is reset before the facts are read, so with no /proxy object the call succeeds with a
  // default-constructed config.
  if (!out) return kErrorInvalidParameter;
  *out = WinHttpIeProxyConfig{};
  auto proxy = FactAt("/proxy");
  if (!proxy.is_object()) return kErrorSuccess;
  // A positive integer read_error is returned as the call's error code, leaving out at its
  // defaults.
  if (auto e = proxy.find("read_error"); e != proxy.end() && e->is_number_integer() && e->get<int64_t>() > 0)
    return e->get<uint32_t>();
  if (auto a = proxy.find("auto_detect"); a != proxy.end() && a->is_boolean()) out->auto_detect = a->get<bool>();
  out->auto_config_url = TextFact(proxy, "auto_config_url");
  out->proxy = TextFact(proxy, "server");
  out->proxy_bypass = TextFact(proxy, "bypass");
  return kErrorSuccess;
}

uint32_t WinHttpGetProxyForUrl(const WinHttpSession&, std::string_view url,
                               const WinHttpAutoProxyOptions& options, WinHttpProxyInfo* out) {
  // Either auto-detection or a script URL must be requested.
  if (!out || url.empty() || (!options.auto_detect && options.auto_config_url.empty()))
    return kErrorInvalidParameter;
  *out = WinHttpProxyInfo{};
  auto proxy = FactAt("/proxy");
  auto answer = proxy.is_object() ? proxy.find("script_proxy") : proxy.end();
  if (!proxy.is_object() || answer == proxy.end() || !answer->is_string())
    return options.auto_config_url.empty() ? kWinHttpAutodetectionFailed : kWinHttpUnableToDownloadScript;
  out->proxy = answer->get<std::string>();
  out->bypass = TextFact(proxy, "script_bypass");
  return kErrorSuccess;
}

std::string ProxyForHost(const WinHttpProxyInfo& info, bool secure, std::string_view host) {
  // An empty proxy list or a bypassed host means a direct connection, returned as an empty string.
  if (info.proxy.empty() || Bypassed(info.bypass, host)) return {};
  std::string plain;
  // An entry of the form scheme=server wins for its scheme; otherwise the first entry without '='
  // serves every scheme. For http=p1:80;https=p2:443 a secure request gets p2:443.
  for (const auto& entry : SplitList(info.proxy)) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      if (plain.empty()) plain = entry;
      continue;
    }
    std::string scheme = ToLowerAscii(entry.substr(0, eq));
    if (scheme == (secure ? "https" : "http")) return entry.substr(eq + 1);
  }
  return plain;
}

}  // namespace platform
