// Sub-commands of morvane-machine. Each one is a function of its arguments (the words after
// its name) returning the process exit code; it prints to stdout, errors to stderr. A new
// sub-command is a function declared here and one row in the table of main.cpp.
#pragma once

#include <string>
#include <vector>

namespace machine_tool {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* usage;  // one or more lines, without the program name
  int (*run)(const Args& args);
};

int InitCommand(const Args& args);
int RegCommand(const Args& args);
int PathCommand(const Args& args);
int FactsCommand(const Args& args);
int SettingsCommand(const Args& args);
int FilesCommand(const Args& args);
int UrlsCommand(const Args& args);
int ClipboardCommand(const Args& args);

}  // namespace machine_tool
