// Shell integration of the product: the firewall rule that lets the running installer
// through, the association of ".apk" files with the product's launcher, and the desktop and
// Start-menu shortcuts.
//
// Each operation runs on its caller's thread and keeps no state (the firewall operations on
// the main thread at start-up and shut-down, the association on the repair job's thread, the
// shortcuts on the thread that makes the store shortcut). Failures end an operation silently
// with false or nothing; nothing logs.
#pragma once

#include <string>

#include "src/base/registry/registry.h"

// --- Firewall ---------------------------------------------------------------------------

// Makes sure an enabled allow rule of that name exists for that program; a rule of that name
// for another program is pointed at this one, a rule that cannot be changed is replaced.
void EnsureFirewallRule(const std::string& rule_name, const std::string& application_path);
// Removes the rule of that name while it is for that program: a rule another installer (a
// newer one this one handed over to) has pointed at itself is its own and stays.
void RemoveFirewallRule(const std::string& rule_name, const std::string& application_path);

// --- .apk association ---------------------------------------------------------------------

constexpr const char* kApkProgId = "Morvane.apk";
// "Morvane.apk" under Software\Classes of HKCU and HKLM with its icon and two open verbs;
// false at once for a product client type other than 0 or 2. Tells the shell when a ".apk"
// default changed.
bool RegisterApkAssociation();
// Sets Software\Classes\.apk's default value to `prog_id` unless it already is; sets
// `*changed` when it writes.
bool SetApkDefaultProgId(base::RegRoot root, const std::string& prog_id, bool* changed);
// The main client folder joined with "apk.ico".
std::string GetApkIconPath();
// "\"<launcher>\" --from \"13\" --launch-proc-name \"MorvaneStore.exe\" --local-install \"%1\" "
std::string BuildApkOpenCommand();

// --- Shortcuts ------------------------------------------------------------------------------

struct ShortcutInfo {
  std::string target_path;
  std::string link_path;  // the link's file name; the operations put their folder in front
  std::string arguments;
  std::string description;
  std::string icon_location;
};

// The user's desktop (created when missing) / the common Start-menu programs folder. A link
// of the product already there is overwritten; a foreign file of that name stays and the link
// goes to "<stem>-手机版<ext>" instead (replacing only a link of the product there). True when
// the link was saved.
bool EnsureDesktopShortcut(const ShortcutInfo& info, int flags = 0);
bool EnsureStartMenuShortcut(const ShortcutInfo& info, int flags = 0);
// Saves the link at `info.link_path`; arguments and icon only when not empty.
bool CreateShortcut(const ShortcutInfo& info);
// Removes the "<link>.tmp.<pid>" files that a process killed while saving the link
// `link_name` (or its "-手机版" alternative) in `folder` left there, those of live processes
// excepted. Returns how many went.
int RemoveShortcutLeftovers(const std::string& folder, const std::string& link_name);
// True when the link file's target is one of the product's own programs: it lies in the
// product's install folder.
bool ShortcutPointsToProduct(const std::string& link_path);
