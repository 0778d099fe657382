/*
 * Loads the compression library with dlopen, resolves five exported functions into a LibraryApi
 * table, and checks through GetModuleProp that the library reports interface type 0. Any failure
 * leaves error_ set with a code and message and the handle closed; only full success fills api_.
 * The com helpers compare GUIDs field by field and move text between UTF-8 and the library's
 * wchar_t strings, one UTF-16 unit per cell.
 */
#include <dlfcn.h>

#include <fmt/format.h>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/core/unicode.h"
#include "src/bit7z/bit7z.h"
#include "src/bit7z/com.h"

namespace bit7z {

namespace com {

bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

// Each UTF-16 unit is widened into its own wchar_t, so a character outside the basic plane takes
// two cells as a surrogate pair.
std::wstring ToLibraryText(std::string_view utf8) {
  std::u16string units = platform::Utf8ToUtf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string FromLibraryText(const wchar_t* text, size_t length) {
  std::u16string units;
  units.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const auto unit = static_cast<uint32_t>(text[i]);
    // Each cell holds one UTF-16 unit; anything wider is not text the library makes.
    units.push_back(unit > 0xFFFF ? char16_t{0xFFFD} : static_cast<char16_t>(unit));
  }
  return platform::Utf16ToUtf8(units);
}

// Counts up to the terminating zero; a null pointer gives an empty string.
std::string FromLibraryText(const wchar_t* text) {
  if (!text) return {};
  size_t n = 0;
  while (text[n]) ++n;
  return FromLibraryText(text, n);
}

}  // namespace com

namespace {

// Sanitizer runtimes refuse libraries that bind their own symbols first; their builds load
// it plainly, which is safe while the program exports nothing the library defines.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOwnSymbolsFirst = 0;
#else
constexpr int kOwnSymbolsFirst = RTLD_DEEPBIND;
#endif

constexpr int32_t kErrorModNotFound = 126;
constexpr int32_t kErrorProcNotFound = 127;
constexpr int32_t kErrorBadExeFormat = 193;

template <typename F>
bool Resolve(void* handle, const char* name, F* out) {
  *out = reinterpret_cast<F>(::dlsym(handle, name));
  return *out != nullptr;
}

}  // namespace

Bit7zLibrary::Bit7zLibrary(const std::string& dll_path) {
  if (!platform::IsRegularFile(dll_path)) {
    error_ = {kErrorModNotFound, fmt::format("library not found: {}", dll_path)};
    return;
  }
  // RTLD_NOW makes unresolved symbols fail here rather than at first call, and RTLD_LOCAL keeps
  // the library's symbols out of later lookups.
  handle_ = ::dlopen(platform::HostPath(dll_path).c_str(), RTLD_NOW | RTLD_LOCAL | kOwnSymbolsFirst);
  if (!handle_) {
    const char* why = ::dlerror();
    error_ = {kErrorBadExeFormat, fmt::format("cannot load {}: {}", dll_path, why ? why : "unknown")};
    return;
  }
  auto api = std::make_unique<com::LibraryApi>();
  const char* missing = nullptr;
  // Entry points are resolved in order, and the first one missing is named in the error.
  if (!Resolve(handle_, "CreateObject", &api->CreateObject)) missing = "CreateObject";
  else if (!Resolve(handle_, "GetModuleProp", &api->GetModuleProp)) missing = "GetModuleProp";
  else if (!Resolve(handle_, "SysAllocStringLen", &api->SysAllocStringLen)) missing = "SysAllocStringLen";
  else if (!Resolve(handle_, "SysFreeString", &api->SysFreeString)) missing = "SysFreeString";
  else if (!Resolve(handle_, "VariantClear", &api->VariantClear)) missing = "VariantClear";
  if (missing) {
    error_ = {kErrorProcNotFound, fmt::format("{} has no entry point {}", dll_path, missing)};
    ::dlclose(handle_);
    handle_ = nullptr;
    return;
  }
  // The object layout must be the one declared in com.h, or every call would land on the
  // wrong method without any crash to show it.
  com::PropVariant prop{};
  prop.vt = com::kVtEmpty;
  const com::HRESULT hr = api->GetModuleProp(com::kModulePropInterfaceType, &prop);
  const bool layout_ok = hr == com::kOk && prop.vt == com::kVtUi4 && prop.ulVal == 0;
  // A property that is not a 32-bit value is shown as -1 in the message.
  const uint32_t reported = prop.vt == com::kVtUi4 ? prop.ulVal : 0xFFFFFFFFu;
  api->VariantClear(&prop);
  if (!layout_ok) {
    error_ = {kBitErrorInterfaceType,
              fmt::format("unsupported interface type {} of {} (hr 0x{:08X})",
                          static_cast<int64_t>(reported == 0xFFFFFFFFu ? -1 : reported), dll_path,
                          static_cast<uint32_t>(hr))};
    ::dlclose(handle_);
    handle_ = nullptr;
    return;
  }
  api_ = std::move(api);
}

Bit7zLibrary::~Bit7zLibrary() {
  // The function table is dropped before dlclose, since its pointers lead into the library's code.
  api_.reset();
  if (handle_) ::dlclose(handle_);
}

}  // namespace bit7z
