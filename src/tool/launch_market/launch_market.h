// The store launch: builds the product's pseudo-protocol URLs that tell the store what to do
// after an installation, and hands one to the store: over messaging (message 10003 to the
// store, client type 10001) when "MorvaneStore.exe" runs, else by starting the store client's
// "MorvaneStore.exe" with the options "from" 1002, "pseudo-protocol" URL and, when silent,
// "silent".
//
// Every value put into a URL is percent-encoded (letters, digits and "-._~" stay), so no
// value can add parameters of its own. JSON errors in the install JSON never stop a launch:
// the builders fall back to what they can read and log it.
//
// Threads: any. A launch blocks only for one message or one start request.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The install JSON's "extra_info" value (any type), or null.
nlohmann::json GetExtraInfo();
// "apk_channel" of the extra info when it is a text, else "".
std::string GetApkChannel();
// The three control-flag bits merged with the install JSON's "report_info" object, compact.
std::string GetReportInfoJson();

// morvane://app/installAndNoticeDownloader?... ; true when the store got it.
bool LaunchMarketInstallApp(bool show_env_check);
// morvane://app/callAppAutoAdaptiveEnv?... into `url`.
bool LaunchMarketWithApp(std::string& url);
// morvane://client/windowActive?... into `url`.
bool LaunchMarketWindowActive(std::string& url);
// Hands `url` to a running store, else starts the store with it.
bool LaunchMarketEx(const std::string& url, bool silent);

// The URLs alone, for the launches above and their tests.
std::string BuildInstallAppUrl(bool show_env_check);
std::string BuildWithAppUrl();
std::string BuildWindowActiveUrl();
