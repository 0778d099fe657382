/*
 * Wraps dlopen, dlsym and dlclose behind a movable handle, loading only absolute Windows paths
 * mapped to host paths.
 */
#include "platform/module/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "platform/core/paths.h"

namespace platform {

void* Module::GetProcAddress(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return ::dlsym(handle_, name);
}

void Module::Free() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

uint32_t LoadLibraryAt(const std::string& path, Module* out) {
  if (!out) return 87;
  if (!IsAbsolutePath(path)) return kErrorModNotFound;  // never through a search path
  const std::string host = HostPath(path);
  struct stat st;
  // The file is checked before dlopen, so a missing file reports 126 and only an existing one that
  // cannot load reports 193.
  if (::stat(host.c_str(), &st) != 0) return kErrorModNotFound;
  if (!S_ISREG(st.st_mode)) return kErrorBadExeFormatModule;
  void* handle = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return kErrorBadExeFormatModule;
  // The previous library is freed only after the new one has loaded, so a failed call leaves out
  // unchanged.
  out->Free();
  out->handle_ = handle;
  return 0;
}

}  // namespace platform
