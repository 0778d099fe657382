// sarvo.dll: the maker's device-identifier library as the installer finds it beside its
// executable. "a1" initialises it with the application key and a JSON object of parameters;
// "b" writes the identifier as NUL-terminated text into the caller's buffer. Both return 0
// on success.
//
// The identifier is 36 characters in the 8-4-4-4-12 form, lower-case hexadecimal digits of
// an MD5 digest: of the "GUID" parameter when "a1" was given one, else of the machine's name
// and the user's. Any thread may call; the state is kept under one mutex. Results: 1 an
// application key that is not 16 upper-case letters and digits, 2 parameters that are not a
// JSON object, 3 "b" before a successful "a1", 4 "b" with another key, 5 a buffer too small
// for the identifier and its terminator.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "src/base/text/json.h"
#include "src/base/text/md5.h"

namespace {

std::mutex g_mu;
bool g_initialised = false;  // guarded by g_mu
std::string g_key;           // guarded by g_mu
std::string g_guid;          // guarded by g_mu

bool ValidKey(const char* key) {
  if (!key || std::strlen(key) != 16) return false;
  for (const char* p = key; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p)) && !std::isupper(static_cast<unsigned char>(*p)))
      return false;
  return true;
}

std::string Identifier(const std::string& guid) {
  std::string seed;
  if (!guid.empty()) {
    seed = "guid:" + guid;
  } else {
    auto name = platform::FactAt("/computer_name", "");
    seed = "machine:" + (name.is_string() ? name.get<std::string>() : std::string()) + ":" +
           platform::UserName();
  }
  const std::string hex = platform::ToLowerAscii(base::Md5HexOfString(seed));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t a1(const char* app_key, void* /*reserved*/,
                                                            const char* /*unused1*/,
                                                            const char* params_json,
                                                            const char* /*unused2*/, uint8_t /*flag*/) {
  if (!ValidKey(app_key)) return 1;
  std::string guid;
  if (params_json && *params_json) {
    auto params = base::ParseJsonOrDiscarded(params_json);
    if (!params.is_object()) return 2;
    auto it = params.find("GUID");
    if (it != params.end() && it->is_string()) guid = it->get<std::string>();
  }
  std::lock_guard lock(g_mu);
  g_initialised = true;
  g_key = app_key;
  g_guid = guid;
  return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t b(const char* app_key, char* buffer,
                                                           int32_t size) {
  std::lock_guard lock(g_mu);
  if (!g_initialised) return 3;
  if (!app_key || g_key != app_key) return 4;
  const std::string id = Identifier(g_guid);
  if (!buffer || size < static_cast<int32_t>(id.size()) + 1) return 5;
  std::memcpy(buffer, id.c_str(), id.size() + 1);
  return 0;
}
