/*
 * Keeps the process-wide table of embedded resources and turns the running executable, or the
 * module holding an address, into a Windows path. Registrars fill the table before main and
 * FindResource searches it. Both calls take the table's mutex, and both store and look up keys
 * upper-cased, so case never matters.
 */
#include "platform/resources/resources.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/core/paths.h"

namespace platform {

namespace {

struct Table {
  std::mutex mu;
  // upper-case type -> upper-case id -> bytes
  std::map<std::string, std::map<std::string, std::string_view>> entries;
};

// The table lives on the heap behind a function-local static, so a registrar in any translation
// unit finds it built. Because it is never freed, look-ups made while other statics are being
// destroyed still work.
Table& Resources() {
  static Table* t = new Table;  // registrars run before main; never destroyed
  return *t;
}

}  // namespace

void RegisterResource(const char* type, const char* id, const unsigned char* begin,
                      const unsigned char* end) {
  std::lock_guard lk(Resources().mu);
  // Registering the same type and id again replaces the earlier bytes.
  Resources().entries[ToUpperAscii(type)][ToUpperAscii(id)] =
      std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
}

std::optional<std::string_view> FindResource(std::string_view type, std::string_view id,
                                             uint32_t* error) {
  std::lock_guard lk(Resources().mu);
  auto& e = Resources().entries;
  // A missing type gives 1813 before the id is tried; a known type without the id gives 1814.
  auto t = e.find(ToUpperAscii(type));
  if (t == e.end()) {
    if (error) *error = kErrorResourceTypeNotFound;
    return std::nullopt;
  }
  auto r = t->second.find(ToUpperAscii(id));
  if (r == t->second.end()) {
    if (error) *error = kErrorResourceNameNotFound;
    return std::nullopt;
  }
  if (error) *error = 0;
  return r->second;
}

std::optional<std::string_view> FindResource(std::string_view type, int id, uint32_t* error) {
  // A numbered id such as 103 is looked up as the text "103".
  return FindResource(type, std::to_string(id), error);
}

std::string ModuleFilePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length; on
  // failure the path is empty.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return WindowsPath(std::string(buf, static_cast<size_t>(n)));
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  // RTLD_DL_LINKMAP also returns the module's link_map, whose l_name is the file the loader
  // mapped.
  if (!::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) return {};
  // The main program has an empty name in the link map (dli_fname is only how it was started).
  if (!map || !map->l_name || !*map->l_name) return ModuleFilePath();
  char resolved[PATH_MAX];
  if (!::realpath(map->l_name, resolved)) return {};
  return WindowsPath(resolved);
}

}  // namespace platform
