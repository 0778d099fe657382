#include "src/neighbours/frontend/frontend_stub.h"

#include "src/logger/file_logger.h"

bool EnsureFirewallRule(const std::string& name, const std::string& program_path) {
  MORVANE_LOG("firewall rule \"{}\" for {}", name, program_path);
  return true;
}

bool RemoveFirewallRule(const std::string& name) {
  MORVANE_LOG("firewall rule \"{}\" removed", name);
  return true;
}

KvxGroupConfig DefaultKvxGroupConfig() { return {}; }

int ShowTinyMessageBox(void* owner, const std::string& card_id, const std::string& source_card_id,
                       const KvxGroupConfig& group, const std::string& title,
                       const std::string& text, const std::string& confirm_text,
                       const std::string& cancel_text) {
  MORVANE_LOG("message box {} \"{}\": {}", card_id, title, text);
  return 8;
}


bool EnsureDesktopShortcut(const ShortcutInfo& info, int flags) {
  MORVANE_LOG("desktop shortcut {} -> {} {}: not created", info.link_name, info.target,
              info.arguments);
  return false;
}

bool EnsureStartMenuShortcut(const ShortcutInfo& info, int flags) {
  MORVANE_LOG("start menu shortcut {} -> {} {}: not created", info.link_name, info.target,
              info.arguments);
  return false;
}

