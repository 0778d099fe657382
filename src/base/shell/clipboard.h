// The types around the clipboard used by the diagnosis text copy: the exception it throws
// and catches itself, and the guard that closes the clipboard and frees an unsent block.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/system/clipboard.h"

namespace base::clipboard {

class ClipboardException : public std::exception {
 public:
  ClipboardException(std::string message, uint32_t error_code)
      : message_(std::move(message)), error_code_(error_code) {}
  ClipboardException(const ClipboardException&) = default;
  const char* what() const noexcept override { return message_.c_str(); }
  uint32_t error_code() const { return error_code_; }

 private:
  std::string message_;
  uint32_t error_code_;
};

struct ClipboardGuard {
  int32_t opened = 0;                        // non-zero when the owner opened the clipboard
  platform::GlobalMemory* memory = nullptr;  // a block not yet handed to the clipboard
  ClipboardGuard() = default;
  ClipboardGuard(const ClipboardGuard&) = delete;
  ClipboardGuard& operator=(const ClipboardGuard&) = delete;
  ~ClipboardGuard() {
    if (opened) platform::CloseClipboard();
    if (memory) platform::GlobalFree(memory);
  }
};

}  // namespace base::clipboard
