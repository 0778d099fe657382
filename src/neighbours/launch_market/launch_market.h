// Stand-in for the store launch, until the store-launch tool replaces it under the same
// names: each call records the URL it would open in the log and reports that the store was
// not started. The URL is built into `url` as the real tool does. Any thread.
#pragma once

#include <string>

bool LaunchMarketEx(const std::string& pseudo_protocol_url, bool silent);
bool LaunchMarketWithApp(std::string& url);
bool LaunchMarketWindowActive(std::string& url);
