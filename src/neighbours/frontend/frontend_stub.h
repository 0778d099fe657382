// Stand-ins for what start-up needs of the install jobs' shell integration and of the front
// ends, until their own libraries replace them under the same names: the firewall rule of
// the installer's own program, the modal message box and the store shortcuts. Each records
// its call in the log; the message box answers "closed" (8), which is what a box the user
// dismissed gives. Main thread.
#pragma once

#include <string>

bool EnsureFirewallRule(const std::string& name, const std::string& program_path);
bool RemoveFirewallRule(const std::string& name);

struct KvxGroupConfig {
  std::string group_number;
  std::string join_link;
};
KvxGroupConfig DefaultKvxGroupConfig();

int ShowTinyMessageBox(void* owner, const std::string& card_id, const std::string& source_card_id,
                       const KvxGroupConfig& group, const std::string& title,
                       const std::string& text, const std::string& confirm_text,
                       const std::string& cancel_text);

// A shortcut to create: link file name (with ".lnk"), target, arguments, working folder,
// description and icon.
struct ShortcutInfo {
  std::string link_name;
  std::string target;
  std::string arguments;
  std::string working_directory;
  std::string description;
  std::string icon;
};
// The shell integration's shortcut operations; the stand-ins create nothing and say so.
bool EnsureDesktopShortcut(const ShortcutInfo& info, int flags);
bool EnsureStartMenuShortcut(const ShortcutInfo& info, int flags);

