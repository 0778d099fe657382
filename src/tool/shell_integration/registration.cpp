/*
 * Writes the product's entry in the installed-programs list and the class of its URL protocol as
 * plain registry string values. Each function attempts every write in turn and ANDs the results. A
 * failed write is therefore reported without skipping the ones after it.
 */
#include "src/tool/shell_integration/registration.h"

#include <fmt/format.h>

#include "src/base/registry/registry.h"

bool WriteUninstallEntry(const std::string& key_name, const std::string& uninstall_string,
                         const std::string& icon_path, const std::string& display_name,
                         const std::string& display_version, const std::string& publisher) {
  // kUninstallKeyFormat puts `key_name` after the Uninstall key; "Foo", for example, gives
  // "...\Uninstall\Foo".
  const std::string key = fmt::format(kUninstallKeyFormat, key_name);
  const auto hklm = platform::RegHive::kLocalMachine;
  bool ok = base::WriteRegString(hklm, key, "DisplayIcon", icon_path);
  ok &= base::WriteRegString(hklm, key, "DisplayName", display_name);
  ok &= base::WriteRegString(hklm, key, "DisplayVersion", display_version);
  ok &= base::WriteRegString(hklm, key, "Publisher", publisher);
  ok &= base::WriteRegString(hklm, key, "UninstallString", uninstall_string);
  return ok;
}

bool RegisterUrlProtocol(const std::string& scheme_key, const std::string& description,
                         const std::string& launcher_path) {
  const auto hkcr = platform::RegHive::kClassesRoot;
  bool ok = base::WriteRegString(hkcr, scheme_key, "", description);
  // The shell treats a class with a value named "URL Protocol" as a URL scheme; the data stored in
  // it here is the launcher path.
  ok &= base::WriteRegString(hkcr, scheme_key, "URL Protocol", launcher_path);
  // The shell reads a class's icon from the DefaultIcon key's default value.
  ok &= base::WriteRegString(hkcr, scheme_key + "\\DefaultIcon", "", launcher_path + ",1");
  // Empty default values make the intermediate "shell" and "shell\open" keys exist explicitly.
  ok &= base::WriteRegString(hkcr, scheme_key + "\\shell", "", "");
  ok &= base::WriteRegString(hkcr, scheme_key + "\\shell\\open", "", "");
  // The "%1" is quoted so that a URL containing blanks reaches the launcher as one argument.
  ok &= base::WriteRegString(hkcr, scheme_key + "\\shell\\open\\command", "",
                             fmt::format("\"{}\" \"%1\"", launcher_path));
  return ok;
}
