// App details from the back end: the stamped app's "data" for start-up's disk choice
// (RequestAppInfo), and the app card of the installer window (FetchAppDetailCached), kept in
// a process-wide memory cache and as a row of "Configs.db" per package, so that a later
// unusable answer can fall back to the stored record.
//
// RequestAppInfo runs on its caller's thread and shares nothing. FetchAppDetailCached may
// run on several threads at once: the cache's mutex is held only to look up and to insert,
// never across the request, so two calls for one package may both fetch and the later one
// wins. Nothing here throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;             // an image URL
  std::string downloader_icon;  // an image URL
  int32_t game_type = 0;
  std::optional<std::string> developer;
};

// Raises the JSON library's exception on a missing required key or a wrong type; "developer"
// is read when present and must then be a string.
void AppDetailFromJson(const nlohmann::json& j, AppDetail& detail);
// The five required keys, and "developer" when present.
nlohmann::json AppDetailToJson(const AppDetail& detail);

// {"env_info":{...},"pkg_name":"<pkg>"} as compact text.
std::string BuildAppDetailRequest(const std::string& pkg_name);

// The answer's "data" as compact JSON text and true; empty text and false on a transport
// failure (after one WinHTTP fallback), an answer without "code" or "data", or "code" not 0.
// Bounded to 2 s for connecting and 2 s in all on libcurl.
std::pair<std::string, bool> RequestAppInfo(const std::string& pkg_name);

// The app card from the memory cache; else fetched ("data"."apps".<pkg>), stored and cached;
// else, when the answer is unusable, the stored row of an earlier fetch (not cached). None
// when the request itself fails or nothing usable exists.
std::optional<AppDetail> FetchAppDetailCached(const std::string& pkg_name);
// Empties the memory cache, so the next call for any package fetches again. For tests, each
// of which answers from a back end of its own; a run of the program never calls it.
void ResetAppDetailCacheForTesting();

// The key of a package's stored row: "morvane.<pkg>.fetcher.cache.app_detail".
std::string AppDetailCacheKey(const std::string& pkg_name);
