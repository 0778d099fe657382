/*
 * Creates and checks the product's shortcut files. EnsureDesktopShortcut and
 * EnsureStartMenuShortcut each resolve a shell folder and hand it to EnsureShortcutIn. That
 * function chooses between the requested name and an alternative suffixed name, using
 * ShortcutPointsToProduct to tell the product's links from foreign files, and then saves through
 * CreateShortcut. RemoveShortcutLeftovers clears the temporary files of interrupted saves under
 * both names.
 */
#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/shell/shell_link.h"
#include "src/base/shell/shell.h"
#include "src/product_env/product_env.h"
#include "src/tool/shell_integration/shell_integration.h"

namespace {

// "X.lnk" -> "X-手机版.lnk" in the same folder.
std::string AlternativeLinkPath(const std::string& link_path) {
  const std::string folder = platform::ParentPath(link_path);
  const std::string name = platform::FileName(link_path);
  const std::string ext = platform::Extension(name);
  // Extension includes its dot, so "X.lnk" gives the stem "X" and the extension ".lnk".
  const std::string stem = name.substr(0, name.size() - ext.size());
  return platform::JoinPath(folder, stem + "-手机版" + ext);
}

bool EnsureShortcutIn(const std::string& folder, ShortcutInfo info) {
  // A shell folder that could not be resolved arrives as an empty string through value_or and ends
  // the call with false.
  if (folder.empty()) return false;
  info.link_path = platform::JoinPath(folder, info.link_path);
  // A missing file, or one of the product's own links, is written at the requested name.
  if (!platform::PathExists(info.link_path) || ShortcutPointsToProduct(info.link_path)) return CreateShortcut(info);
  // A foreign file of that name stays untouched; so does a foreign file at the other name.
  info.link_path = AlternativeLinkPath(info.link_path);
  if (platform::PathExists(info.link_path)) {
    // A foreign file at the alternative name stays too, so nothing is saved.
    if (!ShortcutPointsToProduct(info.link_path)) return false;
    // The product's old link is deleted before the save; the result of the delete is not checked.
    platform::DeleteFileAt(info.link_path);
  }
  return CreateShortcut(info);
}

}  // namespace

bool CreateShortcut(const ShortcutInfo& info) {
  platform::ShellLink link;
  link.target = info.target_path;
  link.description = info.description;
  if (!info.arguments.empty()) link.arguments = info.arguments;
  if (!info.icon_location.empty()) {
    link.icon_location = info.icon_location;
    // The icon index selects the first icon in the given file.
    link.icon_index = 0;
  }
  return platform::SaveShellLink(info.link_path, link) == 0;
}

int RemoveShortcutLeftovers(const std::string& folder, const std::string& link_name) {
  if (folder.empty()) return 0;
  const std::string link = platform::JoinPath(folder, link_name);
  // Both names are swept because EnsureShortcutIn may have been saving to either of them; the two
  // counts add.
  return platform::RemoveAtomicWriteLeftovers(link, false) +
         platform::RemoveAtomicWriteLeftovers(AlternativeLinkPath(link), false);
}

bool ShortcutPointsToProduct(const std::string& link_path) {
  platform::ShellLink link;
  if (platform::LoadShellLink(link_path, &link) != 0) return false;
  // Only a link into the product's own install folder counts: a foreign program whose path
  // merely mentions the product is not ours to replace.
  const std::string install_root = ProductEnv::Instance().GetInstallRoot();
  // An unknown install root gives false, and so does any target of six characters or fewer.
  if (install_root.empty() || link.target.size() <= 6) return false;
  // The install folder itself is not a program inside it, so a target equal to the root is
  // refused.
  return platform::PathIsUnder(link.target, install_root) && !platform::PathEquals(link.target, install_root);
}

bool EnsureDesktopShortcut(const ShortcutInfo& info, int) {
  // The create flag makes the desktop folder when it is missing; the flags argument goes unused.
  return EnsureShortcutIn(base::QueryShellFolder(base::kCsidlDesktop | base::kCsidlFlagCreate).value_or(""), info);
}

bool EnsureStartMenuShortcut(const ShortcutInfo& info, int) {
  return EnsureShortcutIn(base::QueryShellFolder(base::kCsidlCommonPrograms).value_or(""), info);
}
