/*
 * Resolves a shell "open" request to a command line and starts it. ShellOpen first checks for a
 * URL scheme: URLs go to OpenUrl, which percent-encodes the URL and then uses either the browser
 * command fact (http/https) or the scheme class's open command. When http/https has no browser
 * command, the URL is appended to a record file instead. Any other request is resolved to an
 * existing absolute path. Files with a program extension, or with none, run directly; other files
 * run their extension class's command from HKCR. Run starts the process and hands it to the caller
 * only on success and when the request asks for it.
 */
#include "platform/process/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/registry/registry.h"

namespace platform {

namespace {

// Text of a REG_SZ / REG_EXPAND_SZ default value under HKCR.
std::optional<std::string> ClassCommand(const std::string& class_name) {
  if (class_name.empty()) return std::nullopt;
  auto cmd = RegReadString(RegHive::kClassesRoot, class_name + "\\shell\\open\\command", "");
  if (!cmd || cmd->empty()) return std::nullopt;
  return cmd;
}

std::string EncodeUrlForCommand(std::string_view url) {
  std::string out;
  for (unsigned char c : url) {
    // Quote, space, control characters and DEL become "%XX", so a space becomes "%20" and the
    // encoded URL can never split into extra arguments.
    if (c == '"' || c == ' ' || c < 0x20 || c == 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Replaces "%1" and "%L" with `value`; other "%x" stay ("%%" becomes "%").
std::string Substitute(std::string_view command, std::string_view value, bool* used) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    // A '%' at the very end is copied unchanged, and lower-case "%l" matches like "%L". For
    // example, "app %1 %2" with value "u" gives "app u %2".
    if (command[i] == '%' && i + 1 < command.size()) {
      char n = command[i + 1];
      if (n == '1' || n == 'l' || n == 'L') {
        out += value;
        *used = true;
        ++i;
        continue;
      }
      // "%*" is dropped entirely, leaving nothing in its place.
      if (n == '*') {  // all further arguments: there are none
        ++i;
        continue;
      }
      if (n == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += command[i];
  }
  return out;
}

uint32_t Run(const std::string& command_line, const ShellOpenRequest& req, Process* process) {
  StartOptions opts;
  opts.working_directory = req.working_directory;
  Process p;
  uint32_t rc = StartProcess(command_line, opts, &p);
  // The process reaches the caller only when the start succeeded and both a target and
  // want_process are given; otherwise `p` is discarded here.
  if (rc == 0 && process && req.want_process) *process = std::move(p);
  return rc;
}

uint32_t RecordUrl(std::string_view url) {
  std::string host = OpenedUrlsFile();
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  std::string line = std::string(url) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  // errno is saved before close, which may overwrite it. A short write counts as a failure
  // reported with that saved errno.
  int err = errno;
  ::close(fd);
  return n == static_cast<ssize_t>(line.size()) ? 0 : Win32ErrorFromErrno(err);
}

uint32_t OpenUrl(const ShellOpenRequest& req, const std::string& scheme, Process* process) {
  const std::string url = EncodeUrlForCommand(req.file);
  std::string command;
  const std::string lower = ToLowerAscii(scheme);
  if (lower == "http" || lower == "https") {
    auto b = FactAt("/browser_command");
    // A missing, non-string or empty browser command makes the result that of recording the URL,
    // not of running anything.
    if (!b.is_string() || b.get<std::string>().empty()) return RecordUrl(url);
    command = b.get<std::string>();
  } else {
    auto c = ClassCommand(scheme);
    if (!c) return kErrorNoAssociation;
    command = *c;
  }
  bool used = false;
  std::string line = Substitute(command, url, &used);
  // With no placeholder the encoded URL is appended unquoted; the encoding leaves it free of
  // blanks and quotes.
  if (!used) line += " " + url;
  return Run(line, req, process);
}

bool IsProgramExtension(std::string_view ext) {
  std::string e = ToLowerAscii(ext);
  return e == ".exe" || e == ".com" || e == ".bat" || e == ".cmd";
}

}  // namespace

std::string UrlScheme(std::string_view text) {
  size_t colon = text.find(':');
  // Requiring two characters before the colon rejects drive paths like "C:\x" and an empty scheme
  // such as ":x".
  if (colon == std::string_view::npos || colon < 2) return {};
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return std::string(text.substr(0, colon));
}

std::string SystemProgramPath(std::string_view bare_name) {
  std::string name(bare_name);
  // For example, "regsvr32" becomes "regsvr32.exe" in the system folder, while "notepad.com" keeps
  // its own extension.
  if (Extension(name).empty()) name += ".exe";
  return JoinPath(KnownFolderPath(KnownFolder::kSystem), name);
}

std::string OpenedUrlsFile() { return MachineRoot() + "/opened_urls.txt"; }

uint32_t ShellOpen(const ShellOpenRequest& req, Process* process) {
  // Any handle already held is closed first, so every failure return leaves `process` empty.
  if (process) process->Close();
  if (req.file.empty()) return kErrorFileNotFound;
  if (std::string scheme = UrlScheme(req.file); !scheme.empty()) return OpenUrl(req, scheme, process);

  // A file: absolute, or relative to the working folder, or a system program.
  std::string path;
  if (IsAbsolutePath(req.file)) {
    path = NormalizePath(req.file);
  } else if (!req.working_directory.empty() && IsAbsolutePath(req.working_directory) &&
             PathExists(JoinPath(req.working_directory, req.file))) {
    path = JoinPath(req.working_directory, req.file);
  } else if (IsPlainName(req.file)) {
    // The exact name in the system folder wins; only when it is absent is ".exe" tried.
    path = PathExists(JoinPath(KnownFolderPath(KnownFolder::kSystem), req.file))
               ? JoinPath(KnownFolderPath(KnownFolder::kSystem), req.file)
               : SystemProgramPath(req.file);
  } else {
    return kErrorFileNotFound;
  }
  // A missing file inside an existing folder gives file-not-found, while a missing folder gives
  // path-not-found.
  if (!PathExists(path)) return IsDirectory(ParentPath(path)) ? kErrorFileNotFound : kErrorPathNotFound;
  if (IsDirectory(path)) return kErrorAccessDenied;  // opening a folder would show it: no shell here

  if (IsProgramExtension(Extension(path)) || Extension(path).empty()) {
    std::string line = "\"" + path + "\"";
    if (!req.parameters.empty()) line += " " + req.parameters;
    return Run(line, req, process);
  }
  // A document: the command of its extension's class.
  auto cls = RegReadString(RegHive::kClassesRoot, Extension(path), "");
  auto command = cls ? ClassCommand(*cls) : std::nullopt;
  if (!command) return kErrorNoAssociation;
  bool used = false;
  std::string line = Substitute(*command, path, &used);
  // Unlike the URL, the document path is quoted because a path may contain blanks.
  if (!used) line += " \"" + path + "\"";
  return Run(line, req, process);
}

}  // namespace platform
