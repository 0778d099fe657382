// The clipboard of the simulated machine: the file "clipboard.txt" in the machine root.
//
// Mirrors the Win32 sequence OpenClipboard, EmptyClipboard, GlobalAlloc/GlobalLock/
// GlobalUnlock, SetClipboardData, CloseClipboard. Text formats hold UTF-8 here (wide text is
// UTF-8 in memory on this machine), NUL-terminated; the file holds the text without the NUL.
// One opener at a time per process. Machine facts can make steps fail, for the failure paths:
// "/fail/clipboard" (OpenClipboard, error 5) and "/fail/global_alloc" (GlobalAlloc, error 8).
// Errors of the last failed call are read with ClipboardLastError. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

constexpr uint32_t kCfText = 1;
constexpr uint32_t kCfUnicodeText = 13;

// A movable global memory block (HGLOBAL).
struct GlobalMemory;
GlobalMemory* GlobalAlloc(size_t bytes);
// The block's bytes, or null.
void* GlobalLock(GlobalMemory* memory);
// True while the block stays valid (false for a null block).
bool GlobalUnlock(GlobalMemory* memory);
void GlobalFree(GlobalMemory* memory);

bool OpenClipboard();
bool CloseClipboard();
// Clears the clipboard; the clipboard must be open.
bool EmptyClipboard();
// Takes ownership of `memory` on success; the clipboard must be open and the format text.
bool SetClipboardData(uint32_t format, GlobalMemory* memory);
// The clipboard's text, none when it has none.
std::optional<std::string> GetClipboardText();
uint32_t ClipboardLastError();

}  // namespace platform
