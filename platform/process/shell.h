// The shell's "open" verb (ShellExecuteEx) on the simulated machine, and the system programs.
//
// Opening a program file runs it with the given parameters. Opening another file runs the
// command registered for its extension's class (HKCR\.ext -> class -> shell\open\command).
// Opening a URL runs the "shell\open\command" of its scheme's class under HKCR with "%1"
// replaced by the URL; http and https go to the machine's browser command (machine fact
// "browser_command", "%1" replaced) and, when the machine has none (the default), the URL is
// appended as one line to "opened_urls.txt" in the machine root. Blanks, double quotes and
// control characters of a URL are percent-encoded before it replaces "%1", so a URL cannot
// add arguments to the command. Programs are found by absolute path only; a bare name is
// looked for in the working folder, then in the system folder (C:\Windows\System32).
// Results are Win32 error codes: 2 file not found, 3 path not found, 5 access denied,
// 193 not a program, 1155 no program is associated. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process/process.h"

namespace platform {

constexpr uint32_t kErrorNoAssociation = 1155;

struct ShellOpenRequest {
  std::string file;        // a Windows path, a bare program name or a URL
  std::string parameters;  // command-line tail for a program
  std::string working_directory;
  int show = 1;            // SW_* state; there are no windows to show, so it is only kept
  bool want_process = false;
};

// 0 on success; `process` (when asked for and a process was started) gets its handle.
uint32_t ShellOpen(const ShellOpenRequest& request, Process* process = nullptr);

// "regsvr32" -> "C:\Windows\System32\regsvr32.exe" (".exe" added when the name has no
// extension). The file need not exist.
std::string SystemProgramPath(std::string_view bare_name);

// Host path of the file that records URLs opened without a browser command.
std::string OpenedUrlsFile();

// "scheme" of "scheme:..." URLs (two or more characters, so "C:\x" is no URL); empty when
// `text` is not a URL.
std::string UrlScheme(std::string_view text);

}  // namespace platform
