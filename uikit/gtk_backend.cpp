// The GTK 3 back end: one undecorated GtkWindow per kit window, painted with the shared
// cairo/pango painter; pointer events become the kit's hot, pushed and click states; the
// window manager's close goes through the close hook. The kit's loop runs as a GLib source
// that may recurse, so nested loops (modal boxes, the folder dialog) keep serving posted
// work and timers of every window.
//
// The GtkWindow is the client area plus the layout's shadow on every side. On a screen with
// a compositor it has an RGBA visual: the shadow fades into the desktop and cut corners and
// a transparent background are see-through. Without one (Xvfb) the window is shaped to the
// outline of its shadow and what would be transparent is painted white.
#include <gtk/gtk.h>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "uikit/detail.h"

namespace ui::detail {

namespace {

GdkPixbuf* PixbufFromBytes(const std::string& bytes) {
  cairo_surface_t* s = DecodeImage(bytes);
  if (!s) return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(s, 0, 0, cairo_image_surface_get_width(s),
                                              cairo_image_surface_get_height(s));
  cairo_surface_destroy(s);
  return pb;
}

class GtkNative : public NativeWindow {
 public:
  GtkNative(WindowImplBase* window, WindowImplBase* owner)
      : window_(window), margin_(window->GetFrame().shadow_size) {
    win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(win_);
    gtk_window_set_decorated(GTK_WINDOW(win_), FALSE);
    gtk_widget_set_app_paintable(win_, TRUE);
    gtk_window_set_resizable(GTK_WINDOW(win_), FALSE);
    gtk_window_set_title(GTK_WINDOW(win_), window->GetTitle().c_str());
    GdkScreen* screen = gtk_widget_get_screen(win_);
    GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
    if (rgba && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(win_, rgba);
      composited_ = true;
    }
    SetSize(window->GetWidth(), window->GetHeight());
    gtk_widget_add_events(win_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK |
                                    GDK_STRUCTURE_MASK);
    if (owner && owner->Native()) {
      gtk_window_set_transient_for(GTK_WINDOW(win_),
                                   GTK_WINDOW(static_cast<GtkNative*>(owner->Native())->win_));
      gtk_window_set_modal(GTK_WINDOW(win_), TRUE);
    }
    g_signal_connect(win_, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(win_, "button-press-event", G_CALLBACK(OnPress), this);
    g_signal_connect(win_, "button-release-event", G_CALLBACK(OnRelease), this);
    g_signal_connect(win_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(win_, "leave-notify-event", G_CALLBACK(OnLeave), this);
    g_signal_connect(win_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(win_, "configure-event", G_CALLBACK(OnConfigure), this);
    g_signal_connect(win_, "window-state-event", G_CALLBACK(OnState), this);
  }
  ~GtkNative() override {
    g_signal_handlers_disconnect_by_data(win_, this);
    gtk_widget_destroy(win_);
    g_object_unref(win_);
  }
  void Show(bool show) override {
    if (show) gtk_widget_show(win_);
    else gtk_widget_hide(win_);
  }
  // Positions and sizes are the client area's; the GtkWindow has the margin around it.
  void Move(int x, int y) override { gtk_window_move(GTK_WINDOW(win_), x - margin_, y - margin_); }
  void Resize(int w, int h) override { SetSize(w, h); }
  void Minimize() override { gtk_window_iconify(GTK_WINDOW(win_)); }
  void Present() override {
    gtk_window_deiconify(GTK_WINDOW(win_));
    gtk_window_present(GTK_WINDOW(win_));
  }
  void SetTitle(const std::string& title) override {
    gtk_window_set_title(GTK_WINDOW(win_), title.c_str());
  }
  void SetIcon(const std::string& bytes) override {
    if (GdkPixbuf* pb = PixbufFromBytes(bytes)) {
      gtk_window_set_icon(GTK_WINDOW(win_), pb);
      g_object_unref(pb);
    }
  }
  void Invalidate() override { gtk_widget_queue_draw(win_); }
  void SetInputEnabled(bool) override {}  // the kit itself ignores pointer input meanwhile

  GtkWidget* widget() const { return win_; }
  int margin() const { return margin_; }

 private:
  void SetSize(int w, int h) {
    const int fw = w + 2 * margin_, fh = h + 2 * margin_;
    gtk_widget_set_size_request(win_, fw, fh);
    gtk_window_set_default_size(GTK_WINDOW(win_), fw, fh);
    gtk_window_resize(GTK_WINDOW(win_), fw, fh);
    // Without a compositor nothing is see-through: the window takes the shape of its
    // outline, so cut corners show what lies beneath.
    const WindowFrame& frame = window_->GetFrame();
    if (composited_ || (frame.round_corner.width <= 0 && frame.round_corner.height <= 0)) return;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, fw, fh);
    cairo_t* cr = cairo_create(mask);
    Size round{frame.round_corner.width + 2 * margin_, frame.round_corner.height + 2 * margin_};
    OutlinePath(cr, 0, 0, fw, fh, round);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    gtk_widget_shape_combine_region(win_, region);
    cairo_region_destroy(region);
    cairo_surface_destroy(mask);
  }

  static gboolean OnDraw(GtkWidget*, cairo_t* cr, GtkNative* self) {
    cairo_save(cr);
    if (self->composited_) {
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
    } else {
      cairo_set_source_rgb(cr, 1, 1, 1);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    PaintShadow(*self->window_, cr);
    cairo_translate(cr, self->margin_, self->margin_);
    PaintWindow(*self->window_, cr, !self->composited_);
    if (WindowAccess::CountPaint(*self->window_) == 1) self->window_->OnFirstPaint();
    return TRUE;
  }
  static gboolean OnPress(GtkWidget*, GdkEventButton* e, GtkNative* self) {
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
    WindowImplBase* w = self->window_;
    if (w->IsInputDisabled()) return TRUE;
    int x = static_cast<int>(e->x) - self->margin_, y = static_cast<int>(e->y) - self->margin_;
    auto* b = dynamic_cast<Button*>(w->HitTest(x, y));
    if (b && b->IsEnabled()) {
      w->OnPointerDown(x, y);
    } else if (w->GetCaption().bottom > 0 && x >= 0 && y >= 0 && y < w->GetCaption().bottom) {
      // The caption strip drags the window, as a title bar would.
      gtk_window_begin_move_drag(GTK_WINDOW(self->win_), e->button, static_cast<int>(e->x_root),
                                 static_cast<int>(e->y_root), e->time);
    }
    return TRUE;
  }
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, GtkNative* self) {
    if (e->button != 1) return FALSE;
    // The window may be closed and this object destroyed by a click handler only through a
    // posted request, so `self` stays valid here.
    self->window_->OnPointerUp(static_cast<int>(e->x) - self->margin_, static_cast<int>(e->y) - self->margin_);
    return TRUE;
  }
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, GtkNative* self) {
    self->window_->OnPointerMove(static_cast<int>(e->x) - self->margin_, static_cast<int>(e->y) - self->margin_);
    return TRUE;
  }
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, GtkNative* self) {
    self->window_->OnPointerLeave();
    return FALSE;
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, GtkNative* self) {
    self->window_->Close(kCloseBySystem);
    return TRUE;  // the close hook decides
  }
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, GtkNative* self) {
    WindowAccess::SetPosition(*self->window_, e->x + self->margin_, e->y + self->margin_);
    return FALSE;
  }
  static gboolean OnState(GtkWidget*, GdkEventWindowState* e, GtkNative* self) {
    if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
      WindowAccess::SetMinimized(*self->window_, e->new_window_state & GDK_WINDOW_STATE_ICONIFIED);
    return FALSE;
  }

  WindowImplBase* window_;
  const int margin_;  // the shadow's width around the client area
  bool composited_ = false;
  GtkWidget* win_;
};

int64_t MonotonicMs() { return g_get_monotonic_time() / 1000; }

gboolean SourcePrepare(GSource*, gint* timeout) {
  int64_t now = MonotonicMs();
  if (Loop::Get().HasReady(now)) {
    *timeout = 0;
    return TRUE;
  }
  int64_t d = Loop::Get().NextDeadline();
  *timeout = d < 0 ? -1 : static_cast<gint>(std::max<int64_t>(0, d - now));
  return FALSE;
}

gboolean SourceCheck(GSource*) { return Loop::Get().HasReady(MonotonicMs()); }

gboolean SourceDispatch(GSource*, GSourceFunc, gpointer) {
  Loop::Get().RunOne();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_funcs = {SourcePrepare, SourceCheck, SourceDispatch, nullptr, nullptr, nullptr};

class GtkBackend : public Backend {
 public:
  GtkBackend() {
    source_ = g_source_new(&g_funcs, sizeof(GSource));
    g_source_set_can_recurse(source_, TRUE);
    g_source_attach(source_, nullptr);
  }
  bool IsHeadless() const override { return false; }
  int64_t NowMs() override { return MonotonicMs(); }
  void Pump() override { g_main_context_iteration(nullptr, TRUE); }
  void Wake() override { g_main_context_wakeup(nullptr); }
  std::unique_ptr<NativeWindow> CreateNative(WindowImplBase* window, WindowImplBase* owner) override {
    return std::make_unique<GtkNative>(window, owner);
  }
  std::optional<std::string> BrowseFolder(WindowImplBase* owner, const std::string& title) override {
    GtkWindow* parent =
        owner && owner->Native() ? GTK_WINDOW(static_cast<GtkNative*>(owner->Native())->widget()) : nullptr;
    // The system's folder dialog has its own caption when the caller gives no title.
    GtkWidget* dlg = gtk_file_chooser_dialog_new(title.empty() ? "浏览文件夹" : title.c_str(), parent,
                                                 GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                                 GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
    // It opens on the user's desktop, as the system's folder dialog does (and not on GTK's
    // list of recent files, which needs a session bus).
    std::string desktop = platform::HostPath(platform::KnownFolderPath(platform::KnownFolder::kDesktop));
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), desktop.c_str());
    // A path typed into the location field is taken as typed: GTK's completion would insert
    // text of its own, and pop a list up, between keystrokes that arrive quickly (synthetic
    // ones in tests).
    g_signal_connect(dlg, "set-focus", G_CALLBACK(+[](GtkWindow*, GtkWidget* focus, gpointer) {
                       if (!focus || !GTK_IS_ENTRY(focus)) return;
                       GtkEntryCompletion* c = gtk_entry_get_completion(GTK_ENTRY(focus));
                       if (!c || g_object_get_data(G_OBJECT(c), "uikit-no-prefix")) return;
                       g_object_set_data(G_OBJECT(c), "uikit-no-prefix", c);
                       gtk_entry_completion_set_popup_completion(c, FALSE);
                       g_signal_connect(c, "insert-prefix", G_CALLBACK(+[](GtkEntryCompletion*, gchar*, gpointer) {
                                          return TRUE;  // handled: nothing inserted
                                        }),
                                        nullptr);
                     }),
                     nullptr);
    std::optional<std::string> result;
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
        result = platform::WindowsPath(f);
        g_free(f);
      }
    }
    gtk_widget_destroy(dlg);
    return result;
  }
  void ScreenSize(int* w, int* h) override {
    *w = 1024;
    *h = 768;
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (m) {
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      *w = r.width;
      *h = r.height;
    }
  }
  void ModalStarted(WindowImplBase* window) override { RecordModalStart(window); }
  void ModalEnded(WindowImplBase* window, uint32_t code) override { RecordModalEnd(window, code); }

 private:
  GSource* source_;
};

}  // namespace

void* GtkWidgetOf(WindowImplBase* window) {
  auto* b = CurrentBackend();
  if (!b || b->IsHeadless() || !window || !window->Native()) return nullptr;
  return static_cast<GtkNative*>(window->Native())->widget();
}

int GtkClientOffset(WindowImplBase* window) {
  auto* b = CurrentBackend();
  if (!b || b->IsHeadless() || !window || !window->Native()) return 0;
  return static_cast<GtkNative*>(window->Native())->margin();
}

std::unique_ptr<Backend> MakeGtkBackend() {
  static bool ok = gtk_init_check(nullptr, nullptr);
  if (!ok) return nullptr;
  return std::make_unique<GtkBackend>();
}

}  // namespace ui::detail
