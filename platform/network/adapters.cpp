/*
 * Reports the simulated machine's network adapters, and the NetBIOS LAN adapters built from them,
 * the way the IP helper and NetBIOS calls return them. Adapters come from the "/network/adapters"
 * fact, or from the host's interfaces when that fact is not an array. Netbios derives the LAN
 * adapters from "/network/netbios" or, failing that, numbers one per adapter. No state is kept
 * between calls: every public function reads the facts again.
 */
#include "platform/network/adapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/core/fail_switch.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

namespace {

// Gives the value 0 to 15 of a hexadecimal digit in either case, or -1 when the character is not
// one.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Keeps only link-layer (AF_PACKET) entries that are not loopback and have a 6-byte address, so
// "eth0" becomes name "{eth0}". The result is empty when getifaddrs fails.
std::vector<AdapterInfo> HostAdapters() {
  std::vector<AdapterInfo> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (a->ifa_flags & IFF_LOOPBACK) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    AdapterInfo info;
    info.name = std::string("{") + a->ifa_name + "}";
    info.description = a->ifa_name;
    info.address.assign(ll->sll_addr, ll->sll_addr + 6);
    // The sysfs folder is tested through its Windows form, because IsDirectory is given a path of
    // the simulated machine.
    info.type = IsDirectory(WindowsPath(std::string("/sys/class/net/") + a->ifa_name + "/wireless"))
                    ? kIfTypeIeee80211
                    : kIfTypeEthernet;
    out.push_back(std::move(info));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<AdapterInfo> Adapters() {
  auto facts = FactAt("/network/adapters");
  // Any array counts, even an empty one, which yields no adapters (GetAdaptersInfo then returns
  // 232); only a missing or non-array fact falls back to the host.
  if (!facts.is_array()) return HostAdapters();
  std::vector<AdapterInfo> out;
  for (const auto& j : facts) {
    if (!j.is_object()) continue;
    AdapterInfo info;
    info.name = j.value("name", "");
    info.description = j.value("description", "");
    // A malformed "mac" leaves the address empty rather than failing the adapter.
    info.address = ParseMac(j.value("mac", ""));
    auto t = j.find("type");
    if (t != j.end() && t->is_number_integer()) info.type = t->get<uint32_t>();
    out.push_back(std::move(info));
  }
  return out;
}

struct Lana {
  uint8_t number = 0;
  std::vector<uint8_t> mac;
  bool fail_reset = false;
  bool fail_status = false;
};

struct NetbiosState {
  bool fail_enum = false;
  std::vector<Lana> lanas;
};

NetbiosState Netbios() {
  NetbiosState s;
  auto facts = FactAt("/network/netbios");
  // Once the fact is an object, only its own "lanas" count: an object without that key gives no
  // LAN adapters at all.
  if (facts.is_object()) {
    s.fail_enum = facts.value("fail_enum", false);
    auto lanas = facts.find("lanas");
    if (lanas != facts.end() && lanas->is_array()) {
      for (const auto& j : *lanas) {
        if (!j.is_object()) continue;
        Lana l;
        // The cast keeps the low byte, so 257 becomes 1.
        l.number = static_cast<uint8_t>(j.value("number", 0));
        l.mac = ParseMac(j.value("mac", ""));
        l.fail_reset = j.value("fail_reset", false);
        l.fail_status = j.value("fail_status", false);
        s.lanas.push_back(std::move(l));
      }
    }
    return s;
  }
  // The fallback numbers LAN adapters 0, 1, 2… in adapter order, and none of their failure flags
  // are set.
  uint8_t n = 0;
  for (const auto& a : Adapters()) {
    Lana l;
    l.number = n++;
    l.mac = a.address;
    s.lanas.push_back(std::move(l));
  }
  return s;
}

// When numbers repeat, the first entry with that number is used.
std::optional<Lana> FindLana(uint8_t number) {
  for (auto& l : Netbios().lanas)
    if (l.number == number) return l;
  return std::nullopt;
}

}  // namespace

// Accepts pairs of hex digits, each optionally followed by one '-' or ':'. Separators may be mixed
// or left out, so "001A2B3C4D5E" parses too.
std::vector<uint8_t> ParseMac(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    // A lone digit left at the end makes the whole text malformed.
    if (i + 1 >= text.size()) return {};
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
    if (i < text.size()) {
      if (text[i] != '-' && text[i] != ':') return {};
      ++i;
    }
  }
  // A count other than six pairs also gives an empty result.
  return out.size() == 6 ? out : std::vector<uint8_t>{};
}

bool IpHelperAvailable() {
  return !FactSwitch("/network/iphlpapi_missing");
}

uint32_t GetAdaptersInfo(size_t buffer_bytes, std::vector<AdapterInfo>* out) {
  if (!out) return kErrorInvalidParameter;
  // Clearing the output first means every failure leaves it empty.
  out->clear();
  if (auto code = FailSwitch("/fail/get_adapters_info", kErrorNoData)) return *code;
  auto list = Adapters();
  if (list.empty()) return kErrorNoData;
  // Two adapters need 1280 bytes, so a 1000-byte buffer gets 111. With no adapters at all, 232 is
  // returned before the size is checked.
  if (list.size() * kAdapterInfoBytes > buffer_bytes) return kErrorBufferOverflow;
  *out = std::move(list);
  return 0;
}

uint8_t NetbiosEnum(std::vector<uint8_t>* lanas) {
  if (!lanas) return kNrcSysErr;
  lanas->clear();
  NetbiosState s = Netbios();
  if (s.fail_enum) return kNrcEnvNotDef;
  for (const auto& l : s.lanas)
    if (lanas->size() < 254) lanas->push_back(l.number);
  return kNrcGoodRet;
}

uint8_t NetbiosReset(uint8_t lana) {
  auto l = FindLana(lana);
  if (!l) return kNrcBridge;
  return l->fail_reset ? kNrcEnvNotDef : kNrcGoodRet;
}

uint8_t NetbiosAdapterStatus(uint8_t lana, std::string_view call_name,
                             std::array<uint8_t, 6>* address) {
  if (!address) return kNrcSysErr;
  auto l = FindLana(lana);
  if (!l) return kNrcBridge;
  // Only the first character of the call name is checked.
  if (l->fail_status || call_name.empty() || call_name[0] != '*') return kNrcEnvNotDef;
  // Zero-filling first means a LAN adapter whose MAC failed to parse reports six zero bytes.
  address->fill(0);
  for (size_t i = 0; i < 6 && i < l->mac.size(); ++i) (*address)[i] = l->mac[i];
  return kNrcGoodRet;
}

}  // namespace platform
