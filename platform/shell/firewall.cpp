/*
 * Stores firewall rules as REG_SZ values under one HKLM key, one value per rule, each value named
 * by a random braced id. Each value holds the pipe-separated text that Encode writes and Decode
 * reads back. Every call except ListFirewallRules first asks OpenFirewallPolicy whether the policy
 * is available. A rule is found by decoding each value in enumeration order and comparing names.
 * Changes rewrite the matched value under its own name.
 */
#include "platform/shell/firewall.h"

#include <fmt/format.h>

#include "platform/core/machine.h"
#include "platform/registry/registry.h"
#include "platform/system/random.h"

namespace platform {

namespace {

std::string NewRuleId() {
  uint8_t b[16];
  if (!GenerateRandomBytes(b, sizeof b)) return "{00000000-0000-0000-0000-000000000000}";
  // Sixteen random bytes are printed as upper-case hex in 8-4-4-4-12 groups inside braces.
  return fmt::format("{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

constexpr const char* kRulesKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

// Decode splits fields at '|', so a name or path holding one would end its field early; CR and LF
// are refused as well.
bool Storable(const std::string& s) { return s.find_first_of("|\r\n") == std::string::npos; }

std::string Encode(const FirewallRule& r) {
  std::string s = "v2.30|";
  s += r.action == kFirewallActionAllow ? "Action=Allow|" : "Action=Block|";
  s += r.enabled ? "Active=TRUE|" : "Active=FALSE|";
  s += r.direction == 2 ? "Dir=Out|" : "Dir=In|";
  s += fmt::format("Protocol={}|", r.protocol);
  // The profile bits 1, 2 and 4 each write one Profile field; kFirewallProfilesAll has all three
  // set, so it writes all three.
  if (r.profiles & 1) s += "Profile=Domain|";
  if (r.profiles & 2) s += "Profile=Private|";
  if (r.profiles & 4) s += "Profile=Public|";
  s += "App=" + r.application_name + "|";
  s += "Name=" + r.name + "|";
  return s;
}

std::optional<FirewallRule> Decode(const std::string& s) {
  if (s.rfind("v2.", 0) != 0) return std::nullopt;
  FirewallRule r;
  // The default is all profiles, so the bits are cleared first and only Profile fields read from
  // the text count.
  r.profiles = 0;
  size_t start = s.find('|');
  // start points at a '|'. Each pass takes the text up to the next '|', and the loop stops when no
  // '|' follows or the '|' is the last character.
  while (start != std::string::npos && start + 1 < s.size()) {
    const size_t end = s.find('|', start + 1);
    const std::string field = s.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    const auto eq = field.find('=');
    if (eq != std::string::npos) {
      const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      // Fields without '=' and unknown keys are ignored. An Action other than "Allow" reads as
      // block, a Dir other than "Out" as inbound, and a Protocol that is not a number as 0.
      if (key == "Action") r.action = value == "Allow" ? kFirewallActionAllow : 0;
      else if (key == "Active") r.enabled = value == "TRUE";
      else if (key == "Dir") r.direction = value == "Out" ? 2 : 1;
      else if (key == "Protocol") r.protocol = std::atoi(value.c_str());
      else if (key == "Profile") r.profiles |= value == "Domain" ? 1 : value == "Private" ? 2 : value == "Public" ? 4 : 0;
      else if (key == "App") r.application_name = value;
      else if (key == "Name") r.name = value;
    }
    start = end;
  }
  // All three profiles read back as kFirewallProfilesAll, so a rule added with the default encodes
  // and decodes to the same value.
  if (r.profiles == 7) r.profiles = kFirewallProfilesAll;
  return r;
}

// The value name of the first rule called `name`, or empty.
std::string ValueOf(const std::string& name, FirewallRule* rule) {
  for (const auto& v : RegValues(RegHive::kLocalMachine, kRulesKey)) {
    // Values of other types, or texts not starting "v2.", are skipped rather than failing the
    // search.
    if (v.type != kRegSz) continue;
    auto r = Decode(RegSzText(v.data));
    if (r && r->name == name) {
      if (rule) *rule = *r;
      return v.name;
    }
  }
  return {};
}

}  // namespace

uint32_t OpenFirewallPolicy() {
  auto available = FactAt("/firewall/available", true);
  // Only a fact that is a boolean false makes the policy unavailable; any other value counts as
  // available.
  return available.is_boolean() && !available.get<bool>() ? kErrorServiceDependencyFail : 0;
}

std::vector<FirewallRule> ListFirewallRules() {
  std::vector<FirewallRule> out;
  for (const auto& v : RegValues(RegHive::kLocalMachine, kRulesKey))
    if (v.type == kRegSz)
      if (auto r = Decode(RegSzText(v.data))) out.push_back(*r);
  return out;
}

uint32_t FindFirewallRule(const std::string& name, FirewallRule* rule) {
  if (uint32_t rc = OpenFirewallPolicy()) return rc;
  return ValueOf(name, rule).empty() ? kErrorFileNotFound : 0;
}

uint32_t AddFirewallRule(const FirewallRule& rule) {
  if (uint32_t rc = OpenFirewallPolicy()) return rc;
  if (!Storable(rule.name) || !Storable(rule.application_name) || rule.name.empty()) return kErrorInvalidParameter;
  // Each add gets a fresh value name, so rules of the same name coexist; find, remove and change
  // act on the first in enumeration order.
  return RegWriteString(RegHive::kLocalMachine, kRulesKey, NewRuleId(), Encode(rule));
}

uint32_t RemoveFirewallRuleNamed(const std::string& name) {
  if (uint32_t rc = OpenFirewallPolicy()) return rc;
  const std::string value = ValueOf(name, nullptr);
  if (value.empty()) return kErrorFileNotFound;
  // Only the first rule of the name is removed; later ones of that name stay.
  return RegDeleteValue(RegHive::kLocalMachine, kRulesKey, value);
}

namespace {
template <typename F>
uint32_t Change(const std::string& name, F change) {
  if (uint32_t rc = OpenFirewallPolicy()) return rc;
  FirewallRule rule;
  const std::string value = ValueOf(name, &rule);
  if (value.empty()) return kErrorFileNotFound;
  change(rule);
  if (!Storable(rule.application_name)) return kErrorInvalidParameter;
  // The rule is rewritten under the value name it was found in, so it keeps its place in
  // enumeration order.
  return RegWriteString(RegHive::kLocalMachine, kRulesKey, value, Encode(rule));
}
}  // namespace

uint32_t SetFirewallRuleApplication(const std::string& name, const std::string& application_name) {
  return Change(name, [&](FirewallRule& r) { r.application_name = application_name; });
}

uint32_t SetFirewallRuleEnabled(const std::string& name, bool enabled) {
  return Change(name, [&](FirewallRule& r) { r.enabled = enabled; });
}

}  // namespace platform
