// Sub-commands that show the machine root itself: init, path, facts, settings, files.
#include <fmt/core.h>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/process/shell.h"
#include "platform/system/clipboard.h"
#include "platform/core/paths.h"
#include "platform/tool/commands.h"

namespace machine_tool {

// Creates the machine root's layout and prints the root on success so a script can capture it;
// exits 2 on a usage error and 1 when the layout cannot be created.
int InitCommand(const Args& args) {
  if (!args.empty()) {
    fmt::print(stderr, "usage: morvane-machine init\n");
    return 2;
  }
  if (!platform::EnsureMachineLayout()) {
    fmt::print(stderr, "ERROR: cannot create the machine root {}\n", platform::MachineRoot());
    return 1;
  }
  fmt::print("{}\n", platform::MachineRoot());
  return 0;
}

int PathCommand(const Args& args) {
  // A single argument is a Windows path mapped to the host; a lone --host is rejected instead of
  // being mapped.
  if (args.size() == 1 && args[0] != "--host") {
    fmt::print("{}\n", platform::HostPath(args[0]));
    return 0;
  }
  if (args.size() == 2 && args[0] == "--host") {
    fmt::print("{}\n", platform::WindowsPath(args[1]));
    return 0;
  }
  fmt::print(stderr, "usage: morvane-machine path WINPATH | path --host HOSTPATH\n");
  return 2;
}

// Any arguments are ignored; the merged facts are printed as JSON indented by two.
int FactsCommand(const Args& args) {
  fmt::print("{}\n", platform::MachineFacts().dump(2));
  return 0;
}

int SettingsCommand(const Args& args) {
  fmt::print("{}\n", platform::Settings().dump(2));
  return 0;
}

// Lists a machine folder with directories shown as <DIR> and files by size, right-aligned in 16
// columns.
int FilesCommand(const Args& args) {
  if (args.size() != 1) {
    fmt::print(stderr, "usage: morvane-machine files DIR\n");
    return 2;
  }
  uint32_t error = 0;
  // Failure is signalled only through error; an empty listing with error 0 prints just the
  // heading.
  auto entries = platform::ListDirectory(args[0], &error);
  if (error != 0) {
    fmt::print(stderr, "ERROR: cannot list {} (error {})\n", args[0], error);
    return 1;
  }
  fmt::print(" Directory of {}\n\n", platform::NormalizePath(args[0]));
  for (const auto& e : entries) {
    if (e.is_directory)
      fmt::print("{:>16}  {}\n", "<DIR>", e.name);
    else
      fmt::print("{:>16}  {}\n", e.size, e.name);
  }
  return 0;
}

int UrlsCommand(const Args& args) {
  if (!args.empty()) {
    fmt::print(stderr, "usage: morvane-machine urls\n");
    return 2;
  }
  std::string text;
  // The opened-pages file is read through its Windows path; a missing file means no page was
  // opened yet, so it exits 0 with no output.
  uint32_t error = platform::ReadFileBytes(platform::WindowsPath(platform::OpenedUrlsFile()), text);
  if (error == platform::kErrorFileNotFound) return 0;  // nothing opened yet
  if (error != 0) {
    fmt::print(stderr, "ERROR: cannot read the opened pages (error {})\n", error);
    return 1;
  }
  fmt::print("{}", text);
  return 0;
}

int ClipboardCommand(const Args& args) {
  if (!args.empty()) {
    fmt::print(stderr, "usage: morvane-machine clipboard\n");
    return 2;
  }
  // Prints nothing when the clipboard holds no text and still exits 0.
  if (auto text = platform::GetClipboardText()) fmt::print("{}\n", *text);
  return 0;
}

}  // namespace machine_tool
