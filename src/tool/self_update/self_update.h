// The installer's self-update requests: the downloader policy (may this installer go on,
// or must a newer one take over?) and the download of that newer installer into the
// product's temporary folder; and the path builder of the installer's resource files there.
//
// Both requests run synchronously on the install job's worker thread: libcurl first, one
// WinHTTP fallback. They report nothing beyond the transports' "cgi_monitor" events and
// their log lines; failures give an empty result. A newer installer is returned only when
// its file's MD5 equals the policy's, so nothing unverified is ever started.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/file.h"

struct DownloaderPolicy {
  int32_t need_update = 0;  // not 0: a newer installer must take over
  int32_t policy_id = 0;
  int32_t supply_id = 0;
  std::string download_url;
  std::string md5;  // hexadecimal, any case
};

// Reads every key of the answer's "data"; raises the JSON library's exception on a missing
// key or a wrong type (numbers accept booleans and cut fractions; texts must be strings).
void DownloaderPolicyFromJson(const nlohmann::json& j, DownloaderPolicy& policy);

// {"enableNewPolicy":true,"env_info":{...},"report_data":"<install source>","version":"<own version>"}
nlohmann::json BuildSelfUpdateRequest();

// The policy when the back end answered "msg" "SUCCESS" with a complete "data"; else none.
std::optional<DownloaderPolicy> GetInstallerUpdateInfo();

// <temp>\install_update\<md5>\MorvaneInstaller.exe: reused when its MD5 already matches,
// else downloaded; {path, true} only when the file there matches `md5`. An `md5` that is not
// 32 hexadecimal digits is refused before it names a folder, and one marked as failed
// (MarkInstallerFailed) is not used again. The folders are made writable by this account
// alone; the file must be this account's, with no other name, and its digest is taken from
// the open file, which `opened` (when given) receives: start that open file
// (StartProcessFromFile), not the path, so the bytes checked are the bytes that run. A
// download that fails leaves no file behind.
std::pair<std::string, bool> GetLatestInstaller(const std::string& url, const std::string& md5,
                                                platform::File* opened = nullptr);
// Whether the newer installer of that MD5 was started once and failed (ended or never
// answered); such an installer is removed and its MD5 remembered in its folder.
bool InstallerFailedBefore(const std::string& md5);
void MarkInstallerFailed(const std::string& md5);

// <temp>\installer_res\<sub>\<name>; nothing is created.
std::string BuildInstallerResPath(const std::string& sub, const std::string& name);

// 32 hexadecimal digits of either case.
bool IsMd5Text(const std::string& text);
