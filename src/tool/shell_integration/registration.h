// The product's registration with Windows: the entry in the list of installed programs and
// the URL class of the product's pseudo-protocol. Plain registry writes; every write is
// attempted and the result is the AND of all of them. Stateless and idempotent; called on
// the install job's worker thread. Nothing logs.
#pragma once

#include <string>

// HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<key_name>": "DisplayIcon",
// "DisplayName", "DisplayVersion", "Publisher", "UninstallString", written in that order.
bool WriteUninstallEntry(const std::string& key_name, const std::string& uninstall_string,
                         const std::string& icon_path, const std::string& display_name,
                         const std::string& display_version, const std::string& publisher);

// HKCR\<scheme>: default value the description, "URL Protocol" the launcher path,
// DefaultIcon's default value "<launcher>,1", empty keys "shell" and "shell\open", and
// "shell\open\command" = "\"<launcher>\" \"%1\"".
bool RegisterUrlProtocol(const std::string& scheme_key, const std::string& description,
                         const std::string& launcher_path);

constexpr const char* kUninstallKeyFormat = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}";
