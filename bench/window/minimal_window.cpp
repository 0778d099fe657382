// A minimal GTK 3 window of 664 x 480: on its first draw it appends "window painted" to the
// file named by its argument and waits to be killed, as the installer's window does in the
// benchmark.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

const char* g_marker = nullptr;
bool g_painted = false;

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (!g_painted) {
    g_painted = true;
    if (FILE* f = std::fopen(g_marker, "a")) {
      std::fputs("window painted\n", f);
      std::fclose(f);
    }
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_marker = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 664, 480);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(area, "draw", G_CALLBACK(OnDraw), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
