// Windows Firewall application rules of the simulated machine, kept where Windows keeps
// them: REG_SZ values of the HKLM key "SYSTEM\CurrentControlSet\Services\SharedAccess
// \Parameters\FirewallPolicy\FirewallRules" (one per rule, named by a GUID), holding the rule as
// "v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=256|Profile=Domain|Profile=Private|
// Profile=Public|App=<path>|Name=<name>|".
//
// The calls mirror the firewall policy and rule objects: the policy can be unavailable (the
// machine fact "firewall/available" false: the service is stopped), rules are found, added
// and removed by name (the first rule of a name), and a rule's application and enabled state
// can be changed. Writes need an elevated process, as the policy does (5 otherwise). Results
// are Win32 codes: 0, 2 no such rule, 5 refused, 87 a text holding "|" or a line break,
// 1068 (the policy is unavailable). Any thread; the registry serialises writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t kErrorServiceDependencyFail = 1068;
constexpr int32_t kFirewallActionAllow = 1;
constexpr int32_t kFirewallProfilesAll = 0x7FFFFFFF;

struct FirewallRule {
  std::string name;
  std::string application_name;
  int32_t action = 0;          // 0 block, 1 allow
  int32_t profiles = kFirewallProfilesAll;
  bool enabled = false;
  int32_t direction = 1;       // 1 inbound, 2 outbound
  int32_t protocol = 256;      // any
};

// 0 when the policy object can be had.
uint32_t OpenFirewallPolicy();
std::vector<FirewallRule> ListFirewallRules();
// INetFwRules::Item: the first rule of that name.
uint32_t FindFirewallRule(const std::string& name, FirewallRule* rule);
// INetFwRules::Add.
uint32_t AddFirewallRule(const FirewallRule& rule);
// INetFwRules::Remove: the first rule of that name.
uint32_t RemoveFirewallRuleNamed(const std::string& name);
// put_ApplicationName / put_Enabled on the first rule of that name.
uint32_t SetFirewallRuleApplication(const std::string& name, const std::string& application_name);
uint32_t SetFirewallRuleEnabled(const std::string& name, bool enabled);

}  // namespace platform
