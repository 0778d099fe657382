/*
 * Each store launch logs its request and returns false without starting anything; the two variants
 * that take a string first overwrite it with their fixed protocol URL.
 */
#include "src/neighbours/launch_market/launch_market.h"

#include "src/logger/file_logger.h"

bool LaunchMarketEx(const std::string& pseudo_protocol_url, bool silent) {
  MORVANE_LOG("launch store {} silent {}: no store launch yet", pseudo_protocol_url, silent);
  return false;
}

bool LaunchMarketWithApp(std::string& url) {
  url = "morvane://app/install";
  MORVANE_LOG("launch store with the app: no store launch yet");
  return false;
}

bool LaunchMarketWindowActive(std::string& url) {
  url = "morvane://client/windowActive";
  MORVANE_LOG("launch store window: no store launch yet");
  return false;
}
