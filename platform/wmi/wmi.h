// COM initialisation and WMI queries of the simulated machine, step by step as a program
// makes them (CoInitializeEx, CoInitializeSecurity, the locator, ConnectServer, the proxy
// blanket, ExecQuery, the enumerator's Next, the object's Get), with their HRESULTs.
//
// Namespaces and classes are answered from machine.json "/wmi": {"<namespace>": {"<class>":
// [{"<property>": value, ...}, ...]}}; names ignore case. Without facts, "ROOT\CIMV2" has
// Win32_Processor (Name: the processor brand) and Win32_BaseBoard (Product and Manufacturer
// from /sys/class/dmi), and "ROOT\SecurityCenter2" has an empty AntiVirusProduct list; a
// class given in the facts replaces the default one. Only "SELECT * FROM <class>" queries in
// "WQL" are understood. Failure switches (platform/core/fail_switch.h):
// "/fail/co_initialize", "/fail/co_initialize_security", "/fail/wbem_locator",
// "/fail/wbem_connect", "/fail/wbem_proxy_blanket", "/fail/wbem_exec_query",
// "/fail/wbem_get" (each E_FAIL unless a code is given), and "/wmi/fail_next_after": n makes
// the enumerator fail (WBEM_E_FAILED) after n objects. "/wmi/held_while": a path; while a
// file stands there, ExecQuery does not answer (a slow service).
//
// COM's per-thread initialisation is counted per thread, so a caller's balance can be
// checked. Objects are plain values owned by their caller. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

constexpr uint32_t kSOk = 0;
constexpr uint32_t kSFalse = 1;
constexpr uint32_t kEFailCom = 0x80004005u;
constexpr uint32_t kRpcEChangedMode = 0x80010106u;
constexpr uint32_t kWbemEFailed = 0x80041001u;
constexpr uint32_t kWbemENotFound = 0x80041002u;
constexpr uint32_t kWbemEInvalidNamespace = 0x8004100Eu;
constexpr uint32_t kWbemEInvalidClass = 0x80041010u;
constexpr uint32_t kWbemEInvalidQuery = 0x80041017u;
constexpr uint32_t kWbemEInvalidQueryType = 0x80041018u;

inline bool Succeeded(uint32_t hr) { return (hr & 0x80000000u) == 0; }

enum class ComApartment { kMultithreaded, kApartmentThreaded };

// 0 on the thread's first initialisation, 1 (S_FALSE) when it was initialised before in the
// same apartment kind, RPC_E_CHANGED_MODE for the other kind (which does not count).
uint32_t CoInitializeEx(ComApartment apartment);
void CoUninitialize();
// How many successful CoInitializeEx calls of this thread are not yet balanced.
int ComInitCount();
// The process-wide COM security with the default authentication, impersonation level
// "impersonate": 0 or the failure switch's code.
uint32_t CoInitializeSecurity();

struct WbemLocator {
  bool valid = false;
};
struct WbemServices {
  std::string name_space;
  nlohmann::json classes;  // class name -> rows
};
struct WbemObject {
  nlohmann::json row;
};
struct WbemEnumerator {
  std::vector<nlohmann::json> rows;
  size_t next = 0;
  int64_t fail_after = -1;
};
// A VARIANT as the properties give it.
struct Variant {
  enum class Type { kEmpty, kNull, kBstr, kI4, kBool } type = Type::kEmpty;
  std::string bstr;
  int64_t number = 0;
  bool flag = false;
};

// CoCreateInstance of the WbemLocator (in-process server).
uint32_t CreateWbemLocator(WbemLocator* out);
// IWbemLocator::ConnectServer without user, password, locale, authority or context.
uint32_t ConnectServer(const WbemLocator& locator, std::string_view name_space, WbemServices* out);
// CoSetProxyBlanket on the connection.
uint32_t SetProxyBlanket(const WbemServices& services);
// IWbemServices::ExecQuery (forward-only, return-immediately).
uint32_t ExecQuery(const WbemServices& services, std::string_view language, std::string_view query,
                   WbemEnumerator* out);
// IEnumWbemClassObject::Next for one object, waiting without limit: 0 and the object
// (`returned` 1), S_FALSE with none at the end, or the error.
uint32_t EnumeratorNext(WbemEnumerator& enumerator, WbemObject* out, uint32_t* returned);
// IWbemClassObject::Get: 0 and the value (VT_NULL for a null property), or WBEM_E_NOT_FOUND.
uint32_t WbemGet(const WbemObject& object, std::string_view property, Variant* out);

}  // namespace platform
