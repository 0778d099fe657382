// Resources embedded in the program at build time, found by (type, id), and the module paths.
//
// cmake/Resources.cmake's morvane_add_resource(TARGET TYPE ID FILE) assembles FILE into the
// target (.incbin) together with a static registrar that adds it to this process-wide table
// before main runs. Types and ids are texts: named ones as written ("CUSTOM", "ZIPRES"),
// numbered ones as decimal text ("103"); look-ups ignore case as FindResource does. The bytes
// live in the program's read-only data for the life of the process. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

constexpr uint32_t kErrorResourceTypeNotFound = 1813;
constexpr uint32_t kErrorResourceNameNotFound = 1814;

// Called by the generated registrars only.
void RegisterResource(const char* type, const char* id, const unsigned char* begin,
                      const unsigned char* end);

// FindResource + LoadResource: the bytes, or none. `error` (optional) gets 0, 1813 (no
// resource of that type) or 1814 (the type has no such id).
std::optional<std::string_view> FindResource(std::string_view type, std::string_view id,
                                             uint32_t* error = nullptr);
std::optional<std::string_view> FindResource(std::string_view type, int id, uint32_t* error = nullptr);

// The running executable (/proc/self/exe) as a Windows path: its drive path when it lies in
// a drive folder of the machine, else "Z:\...".
std::string ModuleFilePath();
// Windows path of the executable or shared library that contains `address` (dladdr); empty
// when none does.
std::string ModulePathOf(const void* address);

}  // namespace platform
