/*
 * Loads a device-identifier DLL, initialises it through its "a1" export and reads an identifier
 * through "b". Load and Init share LoadLocked under init_mu_, so the library is loaded once, and
 * the loaded_ flag short-circuits later calls. Init calls "a1" until one call succeeds and then
 * sets initialised_. GetId works under its own get_mu_ and asks "b" only after initialisation and
 * while buffer_ is still empty; after that it returns the cached text.
 */
#include "src/common/sarvo_tesk/sarvo_library.h"

#include <cstring>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/resources/resources.h"
#include "src/common/sarvo_tesk/sarvo_tesk.h"

namespace sarvo_tesk {

namespace {

using A1Function = int32_t (*)(const char* app_key, void* reserved, const char* unused1,
                               const char* params_json, const char* unused2, uint8_t flag);
using BFunction = int32_t (*)(const char* app_key, char* buffer, int32_t size);

// The size passed to "b"; buffer_ is one byte larger, so its last byte stays zero.
constexpr size_t kIdBufferSize = 70;

}  // namespace

SarvoLibrary::SarvoLibrary(std::string app_key, ExePathSource exe_path)
    : app_key_(std::move(app_key)), exe_path_(std::move(exe_path)) {
  // An empty source is replaced by the real module path, so exe_path_ can always be called.
  if (!exe_path_) exe_path_ = [] { return platform::ModuleFilePath(); };
}

SarvoLibrary& SarvoLibrary::Instance() {
  static SarvoLibrary library(ReportAppKey());
  return library;
}

int SarvoLibrary::Load(const std::optional<std::string>& folder) {
  std::lock_guard lock(init_mu_);
  return LoadLocked(folder);
}

int SarvoLibrary::LoadLocked(const std::optional<std::string>& folder) {
  // A loaded library is reused whatever folder is given, even none.
  if (loaded_.load(std::memory_order_acquire)) return 0;
  if (!folder) return 7;
  std::string path;
  if (!folder->empty()) {
    // For example, a 2000-character folder keeps characters 0 to 1022 before "sarvo.dll" is joined
    // to it.
    path = folder->substr(0, 1023);
  } else {
    std::string exe = exe_path_();
    if (exe.empty()) return 1;
    exe = exe.substr(0, 1024);
    // Only a backslash counts as a separator: "C:\app\x.exe" gives "C:\app", while a path with
    // only forward slashes returns 2.
    size_t slash = exe.rfind('\\');
    if (slash == std::string::npos) return 2;
    path = exe.substr(0, slash);
  }
  path = platform::JoinPath(path, "sarvo.dll");
  if (!platform::PathExists(path)) return 3;
  if (platform::LoadLibraryAt(path, &module_) != 0) return 4;
  loaded_.store(true, std::memory_order_release);
  return 0;
}

int SarvoLibrary::Init(std::map<std::string, std::string> params, bool flag,
                       const std::optional<std::string>& folder) {
  int status = 0;
  {
    std::lock_guard lock(init_mu_);
    if (!initialised_.load(std::memory_order_acquire)) {
      status = LoadLocked(folder);
      if (status == 0) {
        auto a1 = reinterpret_cast<A1Function>(module_.GetProcAddress("a1"));
        if (!a1) {
          status = 5;
        } else {
          const std::string json = params.empty() ? std::string() : MapToJsonObject(params);
          // The key stored after success is the one GetId later passes to "b".
          if (a1(app_key_.c_str(), nullptr, "", json.c_str(), "", flag ? 1 : 0) != 0) {
            status = 6;
          } else {
            key_ = app_key_;
            initialised_.store(true, std::memory_order_release);
          }
        }
      }
    }
  }
  params.clear();
  return status;
}

std::string SarvoLibrary::GetId() {
  std::lock_guard lock(get_mu_);
  if (initialised_.load(std::memory_order_acquire) && buffer_[0] == 0 &&
      loaded_.load(std::memory_order_acquire)) {
    auto b = reinterpret_cast<BFunction>(module_.GetProcAddress("b"));
    if (b) {
      char local[kIdBufferSize] = {};
      // The copy happens only on status 0, so a failing "b" leaves buffer_ empty and the next
      // GetId asks again.
      if (b(key_.c_str(), local, static_cast<int32_t>(kIdBufferSize)) == 0)
        std::memcpy(buffer_.data(), local, kIdBufferSize);
    }
  }
  // strnlen caps the length at 70, even if "b" filled every byte with no NUL.
  return std::string(buffer_.data(), ::strnlen(buffer_.data(), kIdBufferSize));
}

}  // namespace sarvo_tesk
