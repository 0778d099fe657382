/*
 * Keeps one named Windows Firewall allow rule tied to a given program. EnsureFirewallRule repairs
 * the rule or recreates it, and RemoveFirewallRule deletes it only while it still points at that
 * program. Both open the firewall policy first and return silently when that fails. Every platform
 * call reports success as 0.
 */
#include "platform/core/paths.h"
#include "platform/shell/firewall.h"
#include "src/tool/shell_integration/shell_integration.h"

namespace {

// Points an existing rule at the program and enables it; false when a step fails.
bool RefreshFirewallRule(const platform::FirewallRule& rule, const std::string& path) {
  // Each step runs only when needed: a rule that already names `path` skips the application
  // change, and an enabled one skips enabling.
  if (rule.application_name != path && platform::SetFirewallRuleApplication(rule.name, path) != 0) return false;
  if (!rule.enabled && platform::SetFirewallRuleEnabled(rule.name, true) != 0) return false;
  return true;
}

}  // namespace

void EnsureFirewallRule(const std::string& rule_name, const std::string& application_path) {
  if (platform::OpenFirewallPolicy() != 0) return;
  platform::FirewallRule existing;
  if (platform::FindFirewallRule(rule_name, &existing) == 0) {
    if (RefreshFirewallRule(existing, application_path)) return;
    // A rule that could not be updated is removed, so a fresh one with the same name replaces it
    // below.
    platform::RemoveFirewallRuleNamed(rule_name);
  }
  platform::FirewallRule rule;
  rule.name = rule_name;
  rule.application_name = application_path;
  rule.action = platform::kFirewallActionAllow;
  rule.profiles = platform::kFirewallProfilesAll;
  rule.enabled = true;
  // The result of the add is not checked; the function reports nothing either way.
  platform::AddFirewallRule(rule);
}

void RemoveFirewallRule(const std::string& rule_name, const std::string& application_path) {
  if (platform::OpenFirewallPolicy() != 0) return;
  platform::FirewallRule rule;
  // PathEquals compares the two paths as paths; a rule that names another program stays in place.
  if (platform::FindFirewallRule(rule_name, &rule) == 0 && platform::PathEquals(rule.application_name, application_path))
    platform::RemoveFirewallRuleNamed(rule_name);
}
