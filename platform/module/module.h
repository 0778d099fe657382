// Libraries loaded at run time (LoadLibrary, GetProcAddress), named by Windows paths.
//
// A library is an ELF shared object under the name the caller looks for ("sarvo.dll"). It is
// loaded with its own symbols kept local, so it never captures the program's functions nor
// the program its. A Module is a handle owned by one object at a time; the library stays
// loaded until the handle is freed (Free) and is never unloaded by the destructor, as a
// library loaded with LoadLibrary stays until FreeLibrary. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace platform {

constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorBadExeFormatModule = 193;

class Module {
 public:
  Module() = default;
  Module(Module&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Module& operator=(Module&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool IsLoaded() const { return handle_ != nullptr; }
  // GetProcAddress: the export, or null (the caller's error is 127).
  void* GetProcAddress(const char* name) const;
  // FreeLibrary.
  void Free();

 private:
  friend uint32_t LoadLibraryAt(const std::string& path, Module* out);
  void* handle_ = nullptr;
};

// LoadLibraryEx of an absolute Windows path: 0 and the module, 126 when the file is missing,
// 193 when it is not a library this program can load (or its own dependencies are missing).
uint32_t LoadLibraryAt(const std::string& path, Module* out);

}  // namespace platform
