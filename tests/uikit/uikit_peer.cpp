// Another process for the kit's cross-process tests.
//   uikit_peer post <handle> <msg> <wparam> <lparam>   exit 0 when posted, 1 when not
//   uikit_peer find <class>                            prints the handle (0: none)
//   uikit_peer front <handle>                          exit 0 when raised
//   uikit_peer serve <class> <skin zip>                opens a headless window, prints its
//       handle, accepts message 1044 from other processes and closes with its wparam; the
//       exit code is that code plus 100 times the number of times it was brought to front
//   uikit_peer screenshot <png> [<x> <y> <w> <h>]      writes what the screen of $DISPLAY
//       shows (all of it, or that rectangle) to a PNG (host path); exit 0 when written
//   uikit_peer decode <file>                           decodes a picture file (host path) as
//       the kit does and prints "<width>x<height> <KiB>", or "refused <KiB>", KiB being how
//       far the process's resident memory rose while it decoded
//   uikit_peer check <file> <MiB>                      with at most that much address space
//       (not under the sanitizers, which need more of their own), checks a picture file (host
//       path) on a worker thread as the window does, then loads it as the kit paints it, and
//       prints "<refused|accepted> <loaded|unloaded> <KiB>", KiB as for decode
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "uikit/app.h"
#include "uikit/detail.h"
#include "uikit/skin.h"
#include "uikit/window.h"

namespace {

class PeerWindow : public ui::WindowImplBase {
 public:
  explicit PeerWindow(std::string cls) : cls_(std::move(cls)) {}
  std::string GetWindowClassName() const override { return cls_; }
  std::string GetSkinFile() override { return "test_box.xml"; }
  void InitWindow() override { AllowRemoteMessage(1044); }
  intptr_t HandleCustomMessage(uint32_t msg, uintptr_t w, intptr_t, bool& handled) override {
    handled = true;
    if (msg == 1044) Close(static_cast<uint32_t>(w));
    return 0;
  }

 private:
  std::string cls_;
};

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
long StatusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  if (cmd == "post" && argc == 6) {
    bool ok = ui::PostMessage(static_cast<ui::WindowHandle>(std::strtoul(argv[2], nullptr, 10)),
                              static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                              std::strtoull(argv[4], nullptr, 10), std::strtoll(argv[5], nullptr, 10));
    return ok ? 0 : 1;
  }
  if (cmd == "find") {
    std::printf("%u\n", ui::FindWindowByClass(argv[2]));
    return 0;
  }
  if (cmd == "front") {
    return ui::BringWindowToFront(static_cast<ui::WindowHandle>(std::strtoul(argv[2], nullptr, 10))) ? 0 : 1;
  }
  if (cmd == "screenshot" && (argc == 3 || argc == 7)) {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    GdkWindow* root = gdk_get_default_root_window();
    int x = 0, y = 0, w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    if (argc == 7) {
      x = std::atoi(argv[3]);
      y = std::atoi(argv[4]);
      w = std::atoi(argv[5]);
      h = std::atoi(argv[6]);
    }
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, w, h);
    if (!shot) return 1;
    bool ok = gdk_pixbuf_save(shot, argv[2], "png", nullptr, nullptr);
    g_object_unref(shot);
    return ok ? 0 : 1;
  }
  if (cmd == "decode") {
    std::string bytes;
    if (platform::ReadFileBytes(platform::WindowsPath(argv[2]), bytes) != 0) return 3;
    const long before = StatusKib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
    cairo_surface_t* s = ui::detail::DecodeImage(bytes);
    const long rise = StatusKib("VmHWM:") - before;
    if (!s) {
      std::printf("refused %ld\n", rise);
      return 0;
    }
    std::printf("%dx%d %ld\n", cairo_image_surface_get_width(s), cairo_image_surface_get_height(s), rise);
    cairo_surface_destroy(s);
    return 0;
  }
  if (cmd == "check" && argc == 4) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlim_t bytes = static_cast<rlim_t>(std::strtoull(argv[3], nullptr, 10)) << 20;
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 4;
#endif
    const std::string path = platform::WindowsPath(argv[2]);
    const long before = StatusKib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    bool refused = false;
    std::thread worker([&] { refused = ui::IsPictureTooLarge(path); });
    worker.join();
    const bool loaded = ui::detail::LoadImage(path) != nullptr;
    std::printf("%s %s %ld\n", refused ? "refused" : "accepted", loaded ? "loaded" : "unloaded",
                StatusKib("VmHWM:") - before);
    ui::detail::ClearImageCache();
    return 0;
  }
  if (cmd == "serve" && argc == 4) {
    ui::Init(ui::BackendKind::kHeadless);
    std::string zip;
    if (platform::ReadFileBytes(platform::WindowsPath(argv[3]), zip) != 0 || !ui::SetSkinZip(zip)) return 3;
    PeerWindow w(argv[2]);
    if (!w.Create(0, "peer")) return 4;
    std::printf("%u\n", w.GetHWND());
    std::fflush(stdout);
    uint32_t code = w.ShowModal();
    return static_cast<int>(code + 100 * w.FrontCount());
  }
  return 2;
}
