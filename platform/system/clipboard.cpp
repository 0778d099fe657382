/*
 * Simulates the clipboard with one process-wide open flag, owned by the thread that opened it, and
 * text kept in clipboard.txt under the machine root. Writers call OpenClipboard, then
 * EmptyClipboard or SetClipboardData, then CloseClipboard. GetClipboardText reads the file without
 * opening. Failures are reported through a per-thread last error.
 */
#include "platform/system/clipboard.h"

#include <mutex>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

struct GlobalMemory {
  std::string bytes;
};

namespace {

// The mutex guards open and owner; owner means something only while open is true.
struct ClipboardState {
  std::mutex mu;
  bool open = false;
  std::thread::id owner;
};

ClipboardState& Clip() {
  static ClipboardState s;
  return s;
}

// Successful calls leave it unchanged, so it holds the most recent failure of this thread.
thread_local uint32_t last_error = 0;

bool Fail(uint32_t code) {
  last_error = code;
  return false;
}

std::string ClipboardFile() { return MachineRoot() + "/clipboard.txt"; }

// Another thread's open counts as not open, so its Empty or Set calls fail with 1418.
bool OpenedHere() {
  std::lock_guard lk(Clip().mu);
  return Clip().open && Clip().owner == std::this_thread::get_id();
}

}  // namespace

GlobalMemory* GlobalAlloc(size_t bytes) {
  if (FactSwitch("/fail/global_alloc")) {
    last_error = 8;  // ERROR_NOT_ENOUGH_MEMORY
    return nullptr;
  }
  auto* m = new GlobalMemory;
  // Zero-filled, so a buffer never written reads back as empty text.
  m->bytes.assign(bytes, '\0');
  return m;
}

void* GlobalLock(GlobalMemory* memory) {
  if (!memory) {
    last_error = kErrorInvalidHandle;
    return nullptr;
  }
  return memory->bytes.data();
}

bool GlobalUnlock(GlobalMemory* memory) {
  if (!memory) return Fail(kErrorInvalidHandle);
  return true;
}

void GlobalFree(GlobalMemory* memory) { delete memory; }

bool OpenClipboard() {
  if (FactSwitch("/fail/clipboard")) return Fail(kErrorAccessDenied);
  std::lock_guard lk(Clip().mu);
  // A second open by the owning thread succeeds without nesting, and one CloseClipboard closes it.
  if (Clip().open && Clip().owner != std::this_thread::get_id()) return Fail(kErrorAccessDenied);
  Clip().open = true;
  Clip().owner = std::this_thread::get_id();
  return true;
}

bool CloseClipboard() {
  std::lock_guard lk(Clip().mu);
  if (!Clip().open || Clip().owner != std::this_thread::get_id()) return Fail(1418);  // not open
  Clip().open = false;
  return true;
}

bool EmptyClipboard() {
  if (!OpenedHere()) return Fail(1418);  // ERROR_CLIPBOARD_NOT_OPEN
  // Emptying deletes the file; a file already missing counts as success.
  uint32_t rc = DeleteFileAt(WindowsPath(ClipboardFile()));
  if (rc != 0 && rc != kErrorFileNotFound) return Fail(rc);
  return true;
}

bool SetClipboardData(uint32_t format, GlobalMemory* memory) {
  if (!OpenedHere()) return Fail(1418);
  if (!memory || (format != kCfText && format != kCfUnicodeText)) return Fail(kErrorInvalidParameter);
  // The text stops at the first NUL, so a 16-byte buffer holding "hi" writes two bytes; with no
  // NUL the whole buffer is written.
  std::string text = memory->bytes.substr(0, memory->bytes.find('\0'));
  uint32_t rc = WriteFileAtomic(WindowsPath(ClipboardFile()), text);
  if (rc != 0) return Fail(rc);
  // The memory is freed only on success; after a failure the caller still owns it.
  delete memory;  // the system owns it now
  return true;
}

std::optional<std::string> GetClipboardText() {
  std::string text;
  if (ReadFileBytes(WindowsPath(ClipboardFile()), text) != 0) return std::nullopt;
  return text;
}

uint32_t ClipboardLastError() { return last_error; }

}  // namespace platform
