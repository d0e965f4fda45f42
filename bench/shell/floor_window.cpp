// The floor for the first-paint benchmark: the smallest WebKitGTK window of this shell's shape, an
// 800 x 600 window with one web view that shows one static page from a custom secure scheme,
// with WebKit's default settings. bench_first_paint starts it beside the real program and
// measures both the same way. Runs on the GTK main thread only; ends when its window is closed
// or it is killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

// A screen of about the splash screen's weight: a dark page with a heading, a line and a bar.
constexpr const char* kPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>floor</title><style>"
    "html,body{margin:0;height:100%;overflow:hidden}"
    "body{background:#1E293B;color:#E2E8F0;font-family:Helvetica,Arial,sans-serif;display:flex;"
    "flex-direction:column;align-items:center;justify-content:center;gap:0.6rem}"
    "h1{margin:0;font-size:3rem;font-weight:700}p{margin:0;font-size:1.5rem;color:#9CA3AF}"
    ".bar{width:400px;height:8px;border-radius:9999px;background:#10B981}"
    "</style></head><body><h1>Welcome to the floor</h1>"
    "<p>One static page from a custom scheme</p><div class=\"bar\"></div></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)),
                                   "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "floor");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_widget_set_size_request(view, 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
