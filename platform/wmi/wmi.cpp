/*
 * Simulates the COM and WMI call sequence a program makes, answering from machine facts.
 * CoInitializeEx and CoUninitialize keep a per-thread count and apartment kind, and
 * CreateWbemLocator refuses to run while that count is zero. ConnectServer copies one namespace's
 * class table into the caller's WbemServices value. ExecQuery copies one class's rows into an
 * enumerator, EnumeratorNext hands the rows out one at a time, and WbemGet turns one property into
 * a Variant. Namespace tables are rebuilt from the defaults plus the "/wmi" facts at every
 * connect. Most steps check their failure switch before doing any work.
 */
#include "platform/wmi/wmi.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/core/fail_switch.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/processor.h"

namespace platform {

namespace {

// The number of this thread's unbalanced CoInitializeEx calls, and the apartment kind of the first
// of them. The apartment only matters while count is above zero.
struct ComThreadState {
  int count = 0;
  ComApartment apartment = ComApartment::kMultithreaded;
};
// thread_local, so each thread keeps its own balance and apartment and needs no lock.
thread_local ComThreadState t_com;

// Reads a host file through WindowsPath and strips trailing whitespace such as the final newline
// of a sysfs value.
std::string HostText(const char* host_path) {
  std::string text;
  ReadFileBytes(WindowsPath(host_path), text);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Built afresh on every call, so the processor brand and the board texts are read again at each
// ConnectServer.
nlohmann::json DefaultNamespaces() {
  nlohmann::json ns = nlohmann::json::object();
  ns["ROOT\\CIMV2"] = {
      {"Win32_Processor", nlohmann::json::array({{{"Name", ProcessorBrand()}}})},
      {"Win32_BaseBoard", nlohmann::json::array({{{"Product", HostText("/sys/class/dmi/id/board_name")},
                                                  {"Manufacturer", HostText("/sys/class/dmi/id/board_vendor")}}})}};
  ns["ROOT\\SecurityCenter2"] = {{"AntiVirusProduct", nlohmann::json::array()}};
  return ns;
}

// The key of `object` equal to `name` ignoring case.
std::optional<std::string> KeyNoCase(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (EqualsNoCase(it.key(), name)) return it.key();
  return std::nullopt;
}

// Merges the facts into the defaults class by class. A fact class replaces the default class whose
// name matches ignoring case, and the default's spelling of the key is kept. Namespaces unknown to
// the defaults are added with the facts' spelling. For example, {"root\\cimv2":
// {"win32_processor": [...]}} replaces the rows under "ROOT\\CIMV2"/"Win32_Processor" and leaves
// Win32_BaseBoard as it was.
std::optional<nlohmann::json> Namespace(std::string_view name) {
  nlohmann::json all = DefaultNamespaces();
  auto facts = FactAt("/wmi");
  if (facts.is_object()) {
    for (auto it = facts.begin(); it != facts.end(); ++it) {
      // Namespace entries in the facts that are not objects are skipped.
      if (!it.value().is_object()) continue;
      auto key = KeyNoCase(all, it.key());
      // operator[] creates the namespace when no existing one matches.
      nlohmann::json& target = all[key ? *key : it.key()];
      for (auto c = it.value().begin(); c != it.value().end(); ++c) {
        auto ckey = KeyNoCase(target, c.key());
        target[ckey ? *ckey : c.key()] = c.value();
      }
    }
  }
  // The namespace is looked up ignoring case and returned as a copy, so later changes to the facts
  // do not reach a connection already made.
  auto key = KeyNoCase(all, name);
  if (!key) return std::nullopt;
  return all[*key];
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "SELECT * FROM Class" -> "Class".
std::optional<std::string> QueryClass(std::string_view query) {
  std::string_view q = TrimBlanks(query);
  const std::string lower = ToLowerAscii(q);
  const std::string_view head = "select";
  // The query must start with "select" in any case.
  if (lower.rfind(head, 0) != 0) return std::nullopt;
  size_t star = lower.find('*', head.size());
  // Only blanks may stand between "select" and "*", so "SELECT a,* FROM X" is refused while
  // "SELECT*FROM X" is accepted.
  if (star == std::string::npos || !TrimBlanks(q.substr(head.size(), star - head.size())).empty())
    return std::nullopt;
  std::string_view rest = TrimBlanks(q.substr(star + 1));
  // "from" must be followed by whitespace, so "FROMX" and a bare "FROM" are refused.
  if (ToLowerAscii(rest.substr(0, 4)) != "from" || rest.size() <= 4 ||
      !std::isspace(static_cast<unsigned char>(rest[4])))
    return std::nullopt;
  std::string_view cls = TrimBlanks(rest.substr(4));
  if (cls.empty()) return std::nullopt;
  // The class name may hold only letters, digits and underscores. Any clause after it therefore
  // fails, for example "SELECT * FROM Win32_Processor WHERE x=1" leads to WBEM_E_INVALID_QUERY.
  for (char c : cls)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
  return std::string(cls);
}

}  // namespace

uint32_t CoInitializeEx(ComApartment apartment) {
  if (auto code = FailSwitch("/fail/co_initialize", kEFailCom)) return *code;
  // Asking for the other apartment kind on an initialised thread fails without changing the count.
  if (t_com.count > 0 && t_com.apartment != apartment) return kRpcEChangedMode;
  t_com.apartment = apartment;
  // Both S_OK and S_FALSE count. Two calls leave ComInitCount at 2, and each call needs its own
  // CoUninitialize.
  return t_com.count++ == 0 ? kSOk : kSFalse;
}

void CoUninitialize() {
  // Extra calls are ignored, so the count never drops below zero.
  if (t_com.count > 0) --t_com.count;
}

int ComInitCount() { return t_com.count; }

uint32_t CoInitializeSecurity() {
  if (auto code = FailSwitch("/fail/co_initialize_security", kEFailCom)) return *code;
  return kSOk;
}

uint32_t CreateWbemLocator(WbemLocator* out) {
  if (!out) return kEFailCom;
  *out = WbemLocator{};
  // *out was reset above, so every failure from here on leaves valid false.
  if (t_com.count == 0) return 0x800401F0u;  // CO_E_NOTINITIALIZED
  if (auto code = FailSwitch("/fail/wbem_locator", kEFailCom)) return *code;
  out->valid = true;
  return kSOk;
}

uint32_t ConnectServer(const WbemLocator& locator, std::string_view name_space, WbemServices* out) {
  // The locator's valid flag is the only link to a successful CreateWbemLocator.
  if (!out || !locator.valid) return kEFailCom;
  *out = WbemServices{};
  if (auto code = FailSwitch("/fail/wbem_connect", kEFailCom)) return *code;
  auto ns = Namespace(name_space);
  if (!ns) return kWbemEInvalidNamespace;
  // name_space keeps the caller's spelling. classes is a snapshot taken now.
  out->name_space = std::string(name_space);
  out->classes = *ns;
  return kSOk;
}

uint32_t SetProxyBlanket(const WbemServices& services) {
  // ConnectServer fills name_space only on success, so an empty one is treated as not connected.
  if (services.name_space.empty()) return kEFailCom;
  if (auto code = FailSwitch("/fail/wbem_proxy_blanket", kEFailCom)) return *code;
  return kSOk;
}

uint32_t ExecQuery(const WbemServices& services, std::string_view language, std::string_view query,
                   WbemEnumerator* out) {
  if (!out || services.name_space.empty()) return kEFailCom;
  *out = WbemEnumerator{};
  if (auto code = FailSwitch("/fail/wbem_exec_query", kEFailCom)) return *code;
  // Polls every 10 ms for as long as the file exists, with no time limit. This happens after the
  // fail switch and before the query is checked.
  auto held = FactAt("/wmi/held_while");
  if (held.is_string())
    while (PathExists(held.get<std::string>())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!EqualsNoCase(language, "WQL")) return kWbemEInvalidQueryType;
  auto cls = QueryClass(query);
  if (!cls) return kWbemEInvalidQuery;
  auto key = KeyNoCase(services.classes, *cls);
  if (!key) return kWbemEInvalidClass;
  const nlohmann::json& rows = services.classes[*key];
  // A class value that is not an array yields no rows. A row that is not an object becomes an
  // empty object, so every Get on it reports not found.
  if (rows.is_array())
    for (const auto& r : rows) out->rows.push_back(r.is_object() ? r : nlohmann::json::object());
  auto fail = FactAt("/wmi/fail_next_after");
  // Read when the query runs. A value that is not an integer leaves -1, which never fails.
  if (fail.is_number_integer()) out->fail_after = fail.get<int64_t>();
  return kSOk;
}

uint32_t EnumeratorNext(WbemEnumerator& enumerator, WbemObject* out, uint32_t* returned) {
  // returned is cleared first, so every error and the end both report 0.
  if (returned) *returned = 0;
  if (!out) return kEFailCom;
  // The failure check comes before the end check, and next does not advance on failure. With
  // fail_after 2 and three rows the calls give S_OK, S_OK, then WBEM_E_FAILED every time after.
  // With fail_after 3 and three rows, the fourth call gives WBEM_E_FAILED rather than S_FALSE.
  if (enumerator.fail_after >= 0 && enumerator.next >= static_cast<size_t>(enumerator.fail_after))
    return kWbemEFailed;
  if (enumerator.next >= enumerator.rows.size()) return kSFalse;
  out->row = enumerator.rows[enumerator.next++];
  if (returned) *returned = 1;
  return kSOk;
}

uint32_t WbemGet(const WbemObject& object, std::string_view property, Variant* out) {
  if (!out) return kEFailCom;
  *out = Variant{};
  if (auto code = FailSwitch("/fail/wbem_get", kEFailCom)) return *code;
  auto key = KeyNoCase(object.row, property);
  if (!key) return kWbemENotFound;
  const nlohmann::json& v = object.row[*key];
  // Strings become BSTR, booleans become BOOL, and integers become I4 with the full 64-bit value
  // kept. Floats, nulls, arrays and objects all give VT_NULL.
  if (v.is_string()) {
    out->type = Variant::Type::kBstr;
    out->bstr = v.get<std::string>();
  } else if (v.is_boolean()) {
    out->type = Variant::Type::kBool;
    out->flag = v.get<bool>();
  } else if (v.is_number_integer()) {
    out->type = Variant::Type::kI4;
    out->number = v.get<int64_t>();
  } else {
    out->type = Variant::Type::kNull;
  }
  return kSOk;
}

}  // namespace platform
