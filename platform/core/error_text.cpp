/*
 * Maps a Win32 error code to its fixed system message text for a small set of codes. Any other
 * code gives an empty view.
 */
#include "platform/core/error_text.h"

namespace platform {

std::string_view SystemErrorText(uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 4: return "The system cannot open the file.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 38: return "Reached the end of the file.";
    case 87: return "The parameter is incorrect.";
    case 112: return "There is not enough space on the disk.";
    case 145: return "The directory is not empty.";
    case 183: return "Cannot create a file when that file already exists.";
    case 206: return "The filename or extension is too long.";
    case 223: return "The file size exceeds the limit allowed and cannot be saved.";
    // Each non-empty result views a string literal, so it stays valid for the whole program and
    // needs no copy.
    default: return "";
  }
}

}  // namespace platform
