// Start-up and shut-down of the installer process.
//
// `Initialize` brings the process up in a fixed order (log, product environment,
// configuration, firewall rule, reporter, crash filter, skin, COM, messaging, the
// single-instance mutex, the resource folder) and returns false when another installer
// holds the single-instance mutex (result code 101) or this machine could not tell whether
// one does (the result code of that failure, which the process exits with);
// `Uninitialize` takes everything down again in its own fixed order and is called on every
// path. Both run on the main thread, once each.
// `ReportEnvStatus` runs on a detached thread that nothing waits for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class GConfig;

bool Initialize(void* module_instance);
void Uninitialize();
// The crash filter's helper process (started by a crashing installer with the crash
// report option): logs and reports the crash whose facts are `args`, then shuts the log and
// the reporter down. 1 when the arguments are not a crash report.
int RunCrashReporter(const std::vector<std::string>& args);

// Writes the device identifier as "svid" under the product's Env key, HKLM then HKCU.
void WriteSvid(const std::string& device_id);
void ReportEnvStatus(const std::string& source);
void EnvStatusThreadMain();
// Removes the "install-resources" temporary folder with all it holds; errors are ignored.
void RemoveInstallResources();

// The messaging client type of this process: the downloader's when "install-action" is 1.
int32_t OwnIpcClientType(const GConfig& config);

// Initialises COM for the calling thread, apartment-threaded; false on failure.
bool InitializeComApartment();
void UninitializeCom();
