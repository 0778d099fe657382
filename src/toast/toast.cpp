#include "src/toast/toast.h"

#include <libnotify/notify.h>

#include <mutex>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/resources/resources.h"
#include "platform/shell/shell_link.h"
#include "src/logger/file_logger.h"

namespace {

constexpr const char* kAppName = "维创拾光盒安装器";
constexpr int kLongDurationMs = 25000;

// The notification platform knows a sender by a Start-menu shortcut that carries its
// application id: one to this program is made when it is missing, and one carrying another id
// gets this one. Its failure is the set-up's business only as far as the log goes.
void EnsureToastShortcut() {
  const std::string path = ToastShortcutPath();
  platform::ShellLink link;
  const uint32_t loaded = platform::LoadShellLink(path, &link);
  if (loaded == 0 && link.app_id == kAppName) return;
  if (loaded != 0) {
    link = platform::ShellLink();
    link.target = platform::ModuleFilePath();
    link.working_directory = platform::ParentPath(link.target);
  }
  link.app_id = kAppName;
  platform::CreateDirectories(platform::ParentPath(path));
  if (const uint32_t saved = platform::SaveShellLink(path, link); saved != 0)
    MORVANE_LOG("toast shortcut not saved. path {} error {}", path, saved);
}

bool InitWinToastOnce() {
  static const bool initialised = [] {
    EnsureToastShortcut();
    if (!notify_init(kAppName)) return false;
    // libnotify sets itself up without a service; asking the service for its name is what
    // tells whether a notification can be shown at all.
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol_version = nullptr;
    const bool answered = notify_get_server_info(&name, &vendor, &version, &protocol_version);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(protocol_version);
    return answered;
  }();
  return initialised;
}

}  // namespace

std::string ToastShortcutPath() {
  return platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kPrograms), std::string(kAppName) + ".lnk");
}

void ShowToast(const std::string& first_line, const std::string& second_line) {
  if (!InitWinToastOnce()) {
    MORVANE_LOG("WinToast::initialize fail");
    return;
  }
  NotifyNotification* toast = notify_notification_new(first_line.c_str(), second_line.c_str(), nullptr);
  notify_notification_set_timeout(toast, kLongDurationMs);
  notify_notification_set_hint(toast, "sound-name", g_variant_new_string("ms-winsoundevent:Notification.Default"));
  GError* error = nullptr;
  if (!notify_notification_show(toast, &error)) {
    MORVANE_LOG("showToast fail");
    if (error) g_error_free(error);
  }
  g_object_unref(G_OBJECT(toast));
}
