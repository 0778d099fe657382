// The simulated Windows machine: its root folder, its facts and its deployment settings.
//
// The root is MORVANE_MACHINE_ROOT (default ~/.local/share/morvane-machine) unless a test
// chose another with UseMachineRoot. It holds machine.json (facts only Windows has),
// settings.json (deployment settings), drives/<letter>/ and registry.db. Facts and settings
// are compiled-in defaults overridden key by key by those files; they are read once per
// root and cached. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Host path of the machine root.
std::string MachineRoot();
// Switches this process to another root (tests); the caches are dropped.
void UseMachineRoot(const std::string& host_path);
// Creates the root with its default layout (drive C with Windows, Program Files, ProgramData,
// the user's profile folders, empty machine.json and settings.json) where missing. Returns
// false when the root cannot be written.
bool EnsureMachineLayout();

// machine.json merged over the defaults (a copy: another thread may reload meanwhile).
nlohmann::json MachineFacts();
// Value at a JSON pointer ("/os/build") of the facts, or `fallback`.
nlohmann::json FactAt(const std::string& pointer, const nlohmann::json& fallback = nullptr);
// True when the fact at `pointer` is the JSON value true (the machine's fault switches).
bool FactSwitch(const std::string& pointer);
// settings.json merged over the compiled-in deployment defaults.
nlohmann::json Settings();
nlohmann::json SettingAt(const std::string& pointer, const nlohmann::json& fallback = nullptr);
// The deployment's host-name override of `host`, the one reading of the setting
// "/resolver/overrides" (host name -> IPv4 address text, names compared without regard to
// case) for every resolver of the program: none when the settings do not name the host; an
// empty text when they name it with anything but an IPv4 address text.
std::optional<std::string> ResolverOverrideEntry(std::string_view host);
// Writes one key of machine.json / settings.json (a JSON pointer) and drops the cache.
bool SetFact(const std::string& pointer, const nlohmann::json& value);
bool SetSetting(const std::string& pointer, const nlohmann::json& value);
// Drops the cached facts and settings so the files are read again.
void ReloadMachine();

std::string UserName();
bool IsElevated();
// Letters of the drives the machine has, upper case, sorted ("C", "D").
std::vector<char> DriveLetters();

// Host folder of the machine's named kernel objects (mutexes, semaphores, shared memory,
// window message sockets): volatile like kernel objects, one per machine root, mode 0700,
// with the sub-folders "Global" and "Local". Created on first use.
std::string ObjectsFolder();

// Known folders, as Windows paths.
enum class KnownFolder {
  kWindows,
  kSystem,           // C:\Windows\System32
  kProgramFiles,
  kProgramFilesX86,
  kProgramData,      // common application data
  kProfile,          // C:\Users\<user>
  kRoamingAppData,
  kLocalAppData,
  kTemp,
  kDesktop,
  kCommonDesktop,
  kStartMenu,        // the user's Start menu
  kPrograms,         // its Programs folder
  kCommonStartMenu,
  kCommonPrograms,
  kStartup,
};
std::string KnownFolderPath(KnownFolder id);

}  // namespace platform
