/*
 * Writes a link's fields as a header line followed by one key=value line per field, and reads them
 * back. Save and load share the header text. Load fills a fresh ShellLink and hands it to the
 * caller only after the whole file has parsed. Lines without '=' and unknown keys are skipped, and
 * a key absent from the file keeps its default.
 */
#include "platform/shell/shell_link.h"

#include <sstream>

#include "platform/core/files.h"

namespace platform {

namespace {
constexpr const char* kHeader = "[Shell Link]";

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }
}  // namespace

uint32_t SaveShellLink(const std::string& path, const ShellLink& link) {
  // A line break inside a value would start a line of its own and change what Load reads back, so
  // such values are refused before anything touches the disk.
  for (const std::string* v : {&link.target, &link.arguments, &link.working_directory, &link.icon_location,
                               &link.description, &link.app_id})
    if (HasLineBreak(*v)) return kErrorInvalidParameter;
  std::string text = std::string(kHeader) + "\n";
  text += "target=" + link.target + "\n";
  text += "arguments=" + link.arguments + "\n";
  text += "working_directory=" + link.working_directory + "\n";
  text += "icon_location=" + link.icon_location + "\n";
  text += "icon_index=" + std::to_string(link.icon_index) + "\n";
  text += "description=" + link.description + "\n";
  text += "app_id=" + link.app_id + "\n";
  // A save cut short by the death of its process leaves its temporary sibling; the next save
  // of the link takes those of dead writers away.
  RemoveAtomicWriteLeftovers(path, false);
  return WriteFileAtomic(path, text);
}

uint32_t LoadShellLink(const std::string& path, ShellLink* link) {
  std::string text;
  // A path that exists but is not a regular file, such as a folder, reports refused rather than
  // missing.
  if (!IsRegularFile(path)) return PathExists(path) ? kErrorAccessDenied : kErrorFileNotFound;
  if (uint32_t rc = ReadFileBytes(path, text)) return rc;
  std::istringstream in(text);
  std::string line;
  // The first line must equal the header exactly, so an empty file fails here too.
  if (!std::getline(in, line) || line != kHeader) return kErrorInvalidData;
  ShellLink out;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    // The value is everything after the first '=': "arguments=--a=b" keeps "--a=b".
    std::string value = line.substr(eq + 1);
    if (key == "target") out.target = value;
    else if (key == "arguments") out.arguments = value;
    else if (key == "working_directory") out.working_directory = value;
    else if (key == "icon_location") out.icon_location = value;
    else if (key == "icon_index") out.icon_index = std::atoi(value.c_str());
    else if (key == "description") out.description = value;
    else if (key == "app_id") out.app_id = value;
  }
  *link = std::move(out);
  return 0;
}

}  // namespace platform
