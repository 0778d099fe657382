// SarvoLibrary: the loader of the maker's device-identifier library "sarvo.dll" (a separate
// library beside the program, not part of it), its initialisation through the export "a1"
// and the identifier it gives through the export "b".
//
// "a1" (application key, null, "", parameter JSON text or "", "", flag byte) -> 0 on success;
// "b" (application key, 70-byte buffer, 70) -> 0 and the identifier as NUL-terminated text.
// The library is loaded at the first successful Load and initialised at the first successful
// "a1"; neither is undone (it is never freed). Once "b" gave an identifier it is not asked
// again.
//
// Threads: any thread. The init mutex guards loading and initialisation, the get mutex the
// identifier; they are never held together. Statuses (Load and Init): 0 done, 1 the
// executable's path cannot be read, 2 that path has no backslash, 3 no "sarvo.dll" in the
// folder, 4 it does not load, 5 it has no "a1", 6 "a1" failed, 7 no folder was given.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/module/module.h"

namespace sarvo_tesk {

class SarvoLibrary {
 public:
  // Gives the running executable's full path (a Windows path), empty when it cannot be read.
  using ExePathSource = std::function<std::string()>;

  // `app_key`: the application key given to "a1" and "b".
  explicit SarvoLibrary(std::string app_key, ExePathSource exe_path = {});
  // The process's loader (the product's application key, the real executable path).
  static SarvoLibrary& Instance();

  // Loads "sarvo.dll" from `folder` (at most its first 1023 characters), or from the
  // executable's folder when the folder is empty; none: status 7.
  int Load(const std::optional<std::string>& folder);
  // Loads (from `folder` as Load does) and calls "a1" with the parameter map as a JSON object
  // (empty text for an empty map) and `flag`. Consumes the map.
  int Init(std::map<std::string, std::string> params, bool flag, const std::optional<std::string>& folder);
  // The identifier text (empty while none was obtained), asking "b" when the library is
  // initialised and no identifier is held yet. The answer is read only up to its first zero
  // byte inside the 70 bytes, never past them.
  std::string GetId();

  bool initialised() const { return initialised_.load(std::memory_order_acquire); }

 private:
  int LoadLocked(const std::optional<std::string>& folder);

  const std::string app_key_;
  ExePathSource exe_path_;
  std::atomic<bool> initialised_{false};  // set after module_ and key_ are in place
  std::mutex init_mu_;
  std::mutex get_mu_;
  platform::Module module_;       // guarded by init_mu_ until initialised_ is set
  std::atomic<bool> loaded_{false};
  std::string key_;               // the key of the successful "a1"
  std::array<char, 71> buffer_{};  // guarded by get_mu_; byte 70 stays zero
};

}  // namespace sarvo_tesk
