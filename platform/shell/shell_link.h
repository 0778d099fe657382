// Shell links (.lnk files) of the simulated machine: the shell link object's fields written
// as a small text file of our own that the layer can read back.
//
//   [Shell Link]
//   target=C:\Program Files\Veltrix\Morvane\Application\MorvaneLauncher.exe
//   arguments=--from "2" --launch-proc-name "MorvaneStore.exe"
//   working_directory=
//   icon_location=
//   icon_index=0
//   description=
//   app_id=
//
// One "key=value" line per field, UTF-8, in this order; values may not hold line breaks.
// Saving replaces the file whole (written beside it and renamed over; what a killed earlier
// save left beside it goes, unless its process still runs). Results are Win32
// codes: 0, 2 missing, 5 refused, 87 a value with a line break, 13 (invalid data) for a file
// that is not a link. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kErrorInvalidData = 13;

struct ShellLink {
  std::string target;
  std::string arguments;
  std::string working_directory;
  std::string icon_location;
  int32_t icon_index = 0;
  std::string description;
  std::string app_id;
};

// IPersistFile::Save of a shell link.
uint32_t SaveShellLink(const std::string& path, const ShellLink& link);
// IPersistFile::Load of a shell link (read-only).
uint32_t LoadShellLink(const std::string& path, ShellLink* link);

}  // namespace platform
