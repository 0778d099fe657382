// Test doubles of the device-identifier library, with behaviours a test chooses: the file
// "sarvo_double.conf" beside the library holds "name=value" lines, read at every call:
//   a1=<n>              what "a1" returns (default 0)
//   a1_with_params=<n>  what "a1" returns when it is given parameters (default: a1)
//   b_fail=<n>          the first n calls of "b" in this process fail
//   b_code=<n>          what a failing "b" returns (default 9)
//   b_fill=1            "b" fills all 70 bytes without a terminator
//   id=<text>           the identifier "b" gives (default "double-id-0001")
// Every call is appended to "sarvo_double.log" beside the library, one line each. Built
// without "a1" (SARVO_DOUBLE_NO_A1) it stands for a library that lacks the export.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

std::atomic<int> g_b_calls{0};

std::string OwnFolder() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::map<std::string, std::string> Config() {
  std::map<std::string, std::string> out;
  std::ifstream in(OwnFolder() + "/sarvo_double.conf");
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

int Number(const std::map<std::string, std::string>& c, const std::string& key, int fallback) {
  auto it = c.find(key);
  return it == c.end() ? fallback : std::atoi(it->second.c_str());
}

void Log(const std::string& line) {
  std::ofstream out(OwnFolder() + "/sarvo_double.log", std::ios::app);
  out << line << "\n";
}

std::string Text(const char* s) { return s ? std::string("\"") + s + "\"" : std::string("null"); }

}  // namespace

#ifndef SARVO_DOUBLE_NO_A1
extern "C" __attribute__((visibility("default"))) int32_t a1(const char* app_key, void* reserved,
                                                            const char* unused1, const char* params_json,
                                                            const char* unused2, uint8_t flag) {
  auto c = Config();
  const bool with_params = params_json && *params_json;
  int result = Number(c, "a1", 0);
  if (with_params) result = Number(c, "a1_with_params", result);
  Log("a1 key=" + Text(app_key) + " reserved=" + (reserved ? "set" : "null") + " unused1=" + Text(unused1) +
      " params=" + Text(params_json) + " unused2=" + Text(unused2) + " flag=" + std::to_string(flag) +
      " result=" + std::to_string(result));
  return result;
}
#endif

extern "C" __attribute__((visibility("default"))) int32_t b(const char* app_key, char* buffer, int32_t size) {
  auto c = Config();
  const int call = ++g_b_calls;
  int result = 0;
  if (call <= Number(c, "b_fail", 0)) {
    result = Number(c, "b_code", 9);
  } else if (Number(c, "b_fill", 0) == 1) {
    std::memset(buffer, 'X', static_cast<size_t>(size));
  } else {
    auto it = c.find("id");
    std::string id = it == c.end() ? "double-id-0001" : it->second;
    std::snprintf(buffer, static_cast<size_t>(size), "%s", id.c_str());
  }
  Log("b key=" + Text(app_key) + " size=" + std::to_string(size) + " result=" + std::to_string(result));
  return result;
}
