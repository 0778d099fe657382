/*
 * Registers the product's own class for ".apk" files in both the current-user and the machine-wide
 * Software\Classes hives. It sets the extension's default value, the class's icon and two shell
 * verbs that run one launcher command. Every write is attempted and the results are ANDed, so a
 * failure in one hive does not skip the others. SetApkDefaultProgId reports through a flag the
 * caller passes in whether it wrote. RegisterApkAssociation sends the shell's association-change
 * notice only when that flag is set.
 */
#include <fmt/format.h>

#include "platform/core/paths.h"
#include "platform/shell/shell_events.h"
#include "src/base/process/strings.h"
#include "src/product_env/product_env.h"
#include "src/tool/shell_integration/shell_integration.h"

namespace {
constexpr const char* kApkKey = "Software\\Classes\\.apk";
constexpr const char* kProgIdKey = "Software\\Classes\\Morvane.apk";
constexpr const char* kSecondVerb = "使用维创拾光盒打开";
}  // namespace

bool SetApkDefaultProgId(base::RegRoot root, const std::string& prog_id, bool* changed) {
  // A value that already matches is left alone and `*changed` stays untouched, so a repeated run
  // sends no shell notice.
  if (base::ReadRegString(root, kApkKey, "", "DEFAULT_VALUE") == prog_id) return true;
  const bool ok = base::WriteRegString(root, kApkKey, "", prog_id);
  *changed = true;
  return ok;
}

std::string GetApkIconPath() {
  return platform::JoinPath(ProductEnv::Instance().GetComponentRoot(ComponentType::kMainClient), "apk.ico");
}

std::string BuildApkOpenCommand() {
  // The launcher sits in the same main-client component folder as the icon.
  const std::string launcher =
      platform::JoinPath(ProductEnv::Instance().GetComponentRoot(ComponentType::kMainClient), "MorvaneLauncher.exe");
  // The launcher's path is quoted: an install folder with blanks would otherwise split it.
  return fmt::format("\"{}\" {}", launcher,
                     base::BuildCommandLine({{"from", "13"},
                                             {"launch-proc-name", "MorvaneStore.exe"},
                                             {"local-install", "%1"}}));
}

bool RegisterApkAssociation() {
  const int64_t client_type = ReadClientType();
  // Only client types 0 and 2 get the association; type 1, for example, returns false before any
  // registry write.
  if (client_type != 0 && client_type != 2) return false;
  const auto hkcu = platform::RegHive::kCurrentUser;
  const auto hklm = platform::RegHive::kLocalMachine;
  bool changed = false;
  // Both calls share `changed`, so a write in either hive leads to the single notice at the end.
  bool ok = SetApkDefaultProgId(hkcu, kApkProgId, &changed);
  ok &= SetApkDefaultProgId(hklm, kApkProgId, &changed);
  const std::string icon = GetApkIconPath();
  ok &= base::WriteRegString(hkcu, std::string(kProgIdKey) + "\\DefaultIcon", "", icon);
  ok &= base::WriteRegString(hklm, std::string(kProgIdKey) + "\\DefaultIcon", "", icon);
  const std::string command = BuildApkOpenCommand();
  const std::string open_key = std::string(kProgIdKey) + "\\shell\\open\\command";
  // The second verb's key is named by the verb text itself, between "shell" and "command".
  const std::string verb_key = fmt::format("{}\\shell\\{}\\command", kProgIdKey, kSecondVerb);
  ok &= base::WriteRegString(hkcu, open_key, "", command);
  ok &= base::WriteRegString(hklm, open_key, "", command);
  ok &= base::WriteRegString(hkcu, verb_key, "", command);
  ok &= base::WriteRegString(hklm, verb_key, "", command);
  // Only a changed ".apk" default triggers the notice; rewriting the icon or the commands alone
  // never does.
  if (changed) platform::ShellChangeNotify(platform::kShcneAssocChanged, platform::kShcnfDword | platform::kShcnfFlush);
  return ok;
}
