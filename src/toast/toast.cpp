#include "src/toast/toast.h"

#include <libnotify/notify.h>

#include <mutex>

#include "src/logger/file_logger.h"

namespace {

constexpr const char* kAppName = "维创拾光盒安装器";
constexpr int kLongDurationMs = 25000;

bool InitWinToastOnce() {
  static const bool initialised = [] {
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
