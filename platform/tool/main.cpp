// morvane-machine: creates a simulated machine root with its defaults and shows what is in
// it (registry, paths, facts, settings, files, opened pages, clipboard), for tests, the demo and people.
// Usage: morvane-machine [--root DIR] COMMAND [ARGS...]; the root is otherwise
// MORVANE_MACHINE_ROOT or the default.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "platform/core/machine.h"
#include "platform/tool/commands.h"

namespace machine_tool {
namespace {

// Searched in order by exact, case-sensitive name; the usage strings are printed one per entry,
// with continuation lines carrying their own indent.
const Command kCommands[] = {
    {"init", "init                      create the machine root with its defaults", InitCommand},
    {"reg",
     "reg query KEY [/v NAME | /ve] [/s]\n"
     "  reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
     "  reg delete KEY [/v NAME | /ve | /va] [/f]\n"
     "                            KEY is like HKLM\\Software\\Veltrix",
     RegCommand},
    {"path", "path WINPATH | path --host HOSTPATH   map a path between the machine and the host",
     PathCommand},
    {"facts", "facts                     machine.json merged over the defaults", FactsCommand},
    {"settings", "settings                  settings.json merged over the defaults", SettingsCommand},
    {"files", "files DIR                 list a folder of the machine (a Windows path)",
     FilesCommand},
    {"urls", "urls                      the web pages opened through the shell, oldest first",
     UrlsCommand},
    {"clipboard", "clipboard                 the text on the clipboard", ClipboardCommand},
};

// Help that was asked for goes to stdout with status 0; usage printed because of an error goes to
// stderr with status 2.
int Usage(FILE* out) {
  fmt::print(out, "usage: morvane-machine [--root DIR] COMMAND [ARGS...]\ncommands:\n");
  for (const auto& c : kCommands) fmt::print(out, "  {}\n", c.usage);
  return out == stdout ? 0 : 2;
}

}  // namespace
}  // namespace machine_tool

int main(int argc, char** argv) {
  using namespace machine_tool;
  int i = 1;
  // Options before the command are consumed here; the first other word is the command name, and
  // everything after it goes to the command unchanged, even a later --root.
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // A --root that is the last word has no value and falls through to the break, so it is taken
    // as an unknown command name.
    if (a == "--root" && i + 1 < argc) {
      // The root goes both to the environment, where processes started later inherit it, and to
      // UseMachineRoot for this process.
      std::string root = argv[++i];
      ::setenv("MORVANE_MACHINE_ROOT", root.c_str(), 1);
      platform::UseMachineRoot(root);
    } else if (a.rfind("--root=", 0) == 0) {
      // Takes the text after the seven characters of --root=; an empty value is passed on as it
      // is.
      std::string root = a.substr(7);
      ::setenv("MORVANE_MACHINE_ROOT", root.c_str(), 1);
      platform::UseMachineRoot(root);
    } else if (a == "--help" || a == "-h" || a == "help") {
      return Usage(stdout);
    } else {
      break;
    }
  }
  // No command after the options is a usage error.
  if (i >= argc) return Usage(stderr);
  std::string name = argv[i];
  Args args(argv + i + 1, argv + argc);
  for (const auto& c : kCommands) {
    if (name == c.name) return c.run(args);
  }
  fmt::print(stderr, "morvane-machine: unknown command \"{}\"\n", name);
  return Usage(stderr);
}
