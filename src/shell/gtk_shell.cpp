// The GTK and WebKitGTK shell; see gtk_shell.h.
#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "app/asset_server.h"
#include "app/command_dispatcher.h"
#include "app/json_text.h"
#include "app/permissions.h"
#include "shell/bridge_script.h"
#include "shell/single_instance.h"

namespace qv::shell {

extern "C" char** environ;

struct GtkShell::State {
  std::vector<std::string> argv;
  // The working directory at construction, the folder this start came from: the process moves to
  // its data folder before run().
  std::string start_folder;
  // The executable as it was started, found before an update can replace the file.
  std::string executable_path;
  const app::AppContext* context = nullptr;
  app::ShellSetup setup;
  SingleInstance instance;
  // Second starts' hand-overs being read on the main loop.
  int hand_overs_reading = 0;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  // Event listeners of the page in the view: event name -> listener ids. Guarded by mutex, read
  // by emitters on any thread.
  std::mutex mutex;
  std::map<std::string, std::set<int64_t>, std::less<>> listeners;
  std::atomic<bool> window_gone{false};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> restart_requested{false};

#ifdef QV_TEST_HOOKS
  bool allow_next_foreign_load = false;
#endif
};

namespace {

using State = GtkShell::State;
using nlohmann::json;

constexpr const char* kMessageHandler = "quorvelane";
constexpr const char* kWebviewLabel = "main";
// Every run opens on the splash screen's near black. The window and the web view are drawn in it
// from the first frame, before the page has painted, rather than in the toolkit's light grey and
// WebKit's white, which would flash at every start of a dark program.
constexpr const char* kStartColour = "#0A0A0A";

bool is_app_url(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  const std::string prefix = std::string(app::kAppOrigin) + "/";
  return text == app::kAppOrigin || text.starts_with(prefix);
}

// Runs `work` on the main loop; at once when called there.
template <typename Work>
void on_main_thread(Work work) {
  auto* owned = new Work(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<Work*>(data); });
}

// The reply envelope that the page's bridge unpacks: {"ok": value} or {"err": value}.
std::string envelope(bool resolved, const std::string& value_json) {
  return std::string(resolved ? "{\"ok\":" : "{\"err\":") + value_json + "}";
}

// A pending answer: the reply channel and the script context its value is made in. (A script
// context of our own would hold up the web view's loads, so the message's own one is used.)
struct ReplyHandle {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

ReplyHandle hold_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  return ReplyHandle{webkit_script_message_reply_ref(reply),
                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
}

void answer(const ReplyHandle& handle, bool resolved, const std::string& value_json) {
  JSCValue* value = jsc_value_new_string(handle.context, envelope(resolved, value_json).c_str());
  webkit_script_message_reply_return_value(handle.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(handle.reply);
  g_object_unref(handle.context);
}

// ---- embedded assets ---------------------------------------------------------------------

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<State*>(data);
  const app::AssetResponse response =
      app::serve_asset_request(*state->context->assets, webkit_uri_scheme_request_get_uri(request));
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              response.allow_origin.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(app::kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the shell's own operations -----------------------------------------------------------

void read_clipboard_text(const ReplyHandle& handle) {
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        auto* pending = static_cast<ReplyHandle*>(data);
        answer(*pending, true, text ? app::json_string(text) : "null");
        delete pending;
      },
      new ReplyHandle(handle));
}

json size_json(int width, int height) { return json{{"width", width}, {"height", height}}; }
json position_json(int x, int y) { return json{{"x", x}, {"y", y}}; }

// The granted window operations that GTK answers cheaply, as their JSON reply; nothing for an
// operation this shell does not provide. Sizes and positions are in physical pixels.
std::optional<json> window_operation(State* state, const std::string& operation, const json& args) {
  GtkWindow* window = GTK_WINDOW(state->window);
  GtkWidget* widget = state->window;
  const app::WindowConfig& config = state->context->config.window;
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkWindow* surface = gtk_widget_get_window(widget);
  const GdkWindowState flags = surface ? gdk_window_get_state(surface) : GdkWindowState{};
  if (operation == "plugin:window|title") {
    const char* title = gtk_window_get_title(window);
    return json(title != nullptr ? title : "");
  }
  if (operation == "plugin:window|set_title") {
    const auto value = args.find("value");
    if (value == args.end() || !value->is_string()) return std::nullopt;
    gtk_window_set_title(window, value->get<std::string>().c_str());
    return json(nullptr);
  }
  if (operation == "plugin:window|scale_factor") return json(static_cast<double>(scale));
  if (operation == "plugin:window|inner_size") {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(state->view), &area);
    return size_json(area.width * scale, area.height * scale);
  }
  if (operation == "plugin:window|inner_position" || operation == "plugin:window|outer_position" ||
      operation == "plugin:window|outer_size") {
    if (surface == nullptr) return position_json(0, 0);
    GdkRectangle frame;
    gdk_window_get_frame_extents(surface, &frame);
    if (operation == "plugin:window|outer_size") {
      return size_json(frame.width * scale, frame.height * scale);
    }
    if (operation == "plugin:window|outer_position") {
      return position_json(frame.x * scale, frame.y * scale);
    }
    int x = 0, y = 0;
    gdk_window_get_origin(surface, &x, &y);
    return position_json(x * scale, y * scale);
  }
  if (operation == "plugin:window|is_focused") return json(gtk_window_is_active(window) == TRUE);
  if (operation == "plugin:window|is_visible") return json(gtk_widget_get_visible(widget) == TRUE);
  if (operation == "plugin:window|is_maximized") {
    return json(gtk_window_is_maximized(window) == TRUE);
  }
  if (operation == "plugin:window|is_minimized") {
    return json((flags & GDK_WINDOW_STATE_ICONIFIED) != 0);
  }
  if (operation == "plugin:window|is_fullscreen") {
    return json((flags & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  }
  if (operation == "plugin:window|is_resizable") {
    return json(gtk_window_get_resizable(window) == TRUE);
  }
  if (operation == "plugin:window|is_decorated") {
    return json(gtk_window_get_decorated(window) == TRUE);
  }
  if (operation == "plugin:window|is_closable") {
    return json(gtk_window_get_deletable(window) == TRUE);
  }
  if (operation == "plugin:window|is_enabled") return json(gtk_widget_is_sensitive(widget) == TRUE);
  if (operation == "plugin:window|is_maximizable") return json(config.maximizable);
  if (operation == "plugin:window|is_minimizable") return json(config.minimizable);
  return std::nullopt;
}

// The operations this shell provides to pages; every other one is refused or not found.
void run_operation(State* state, const std::string& operation, const json& args,
                   const ReplyHandle& handle) {
  const char* uri = webkit_web_view_get_uri(state->view);
  const app::CallOrigin origin{is_app_url(uri), uri ? uri : ""};
  if (!app::check_operation(state->context->permissions, operation,
                            state->context->config.window.label, kWebviewLabel, origin)) {
    answer(handle, false, app::json_string(app::operation_refused_text(operation)));
    return;
  }
  if (operation == "plugin:event|listen" || operation == "plugin:event|unlisten") {
    const auto event = args.find("event");
    const auto id = args.find(operation == "plugin:event|listen" ? "handler" : "eventId");
    if (event == args.end() || !event->is_string() || id == args.end() ||
        !id->is_number_integer()) {
      answer(handle, false, app::json_string("invalid args for command " + operation));
      return;
    }
    {
      std::lock_guard lock(state->mutex);
      auto& ids = state->listeners[event->get<std::string>()];
      if (operation == "plugin:event|listen") {
        ids.insert(id->get<int64_t>());
      } else {
        ids.erase(id->get<int64_t>());
      }
    }
    answer(handle, true, std::to_string(id->get<int64_t>()));
    return;
  }
  if (operation == "plugin:clipboard-manager|read_text") {
    read_clipboard_text(handle);
    return;
  }
  if (operation == "plugin:app|name") {
    answer(handle, true, app::json_string(state->context->config.product_name));
    return;
  }
  if (operation == "plugin:app|version") {
    answer(handle, true, app::json_string(state->context->config.version));
    return;
  }
  if (operation.starts_with("plugin:window|") && state->window != nullptr) {
    if (std::optional<json> reply = window_operation(state, operation, args)) {
      answer(handle, true, reply->dump());
      return;
    }
    if (operation == "plugin:window|set_title") {
      answer(handle, false, app::json_string("invalid args for command " + operation));
      return;
    }
  }
  answer(handle, false, app::json_string(app::command_not_found_text(operation)));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<State*>(data);
  const ReplyHandle handle = hold_reply(reply, value);
  const char* uri = webkit_web_view_get_uri(state->view);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  const json message = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(handle, false, app::json_string("malformed bridge message"));
    return TRUE;
  }
  const std::string command = message["cmd"].get<std::string>();
  const json args =
      message.contains("args") && message["args"].is_object() ? message["args"] : json::object();
  if (command.starts_with("plugin:")) {
    run_operation(state, command, args, handle);
    return TRUE;
  }
  // Application commands carry keys and phrases: only the app's own pages may send them.
  if (!is_app_url(uri)) {
    answer(handle, false,
           app::json_string("Command " + command + " is not allowed from this origin"));
    return TRUE;
  }
  app::CommandCall call;
  call.name = command;
  call.arguments_json = args.dump();
  call.window_label = state->context->config.window.label;
  call.resolver = [handle](app::CommandReply outcome) {
    on_main_thread(
        [handle, outcome = std::move(outcome)] { answer(handle, outcome.resolved, outcome.json); });
  };
  if (!state->setup.command_handler(std::move(call))) {
    answer(handle, false, app::json_string(app::command_not_found_text(command)));
  }
  return TRUE;
}

// ---- navigation and page policy -----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  [[maybe_unused]] auto* state = static_cast<State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
#ifdef QV_TEST_HOOKS
    if (state->allow_next_foreign_load) {
      state->allow_next_foreign_load = false;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
#endif
    if (!is_app_url(uri)) {
      std::fprintf(stdout, "navigation refused: %s\n", uri ? uri : "");
      std::fflush(stdout);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no new windows
}

#ifdef QV_TEST_HOOKS
// Test builds only: reports each context menu that is about to open, and lets it open.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  std::fprintf(stdout, "QVMENU %s\n", uri ? uri : "");
  std::fflush(stdout);
  return FALSE;
}
#endif

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<State*>(data);
#ifdef QV_TEST_HOOKS
  if (state->view != nullptr) {
    const char* uri = webkit_web_view_get_uri(state->view);
    std::fprintf(stdout, "QVLOAD %d %s\n", static_cast<int>(event), uri ? uri : "");
    std::fflush(stdout);
  }
#endif
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document starts with no listeners.
  std::lock_guard lock(state->mutex);
  state->listeners.clear();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "page load failed: %s: %s\n", uri ? uri : "", error ? error->message : "");
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "the web view's process ended (%s)\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
}

// Hand-overs read at once; a connection beyond them is closed unread.
constexpr int kMaxHandOversAtOnce = 8;

// A second start's hand-over being read on the main loop: a watch on its socket and a timer for
// its deadline, whichever fires first ends it.
struct PendingHandOver {
  State* state;
  std::unique_ptr<HandOverReader> reader;
  guint watch = 0;
  guint timer = 0;
};

void finish_hand_over(PendingHandOver* pending) {
  State* state = pending->state;
  std::optional<InstanceMessage> message = pending->reader->message();
  --state->hand_overs_reading;
  delete pending;
  if (message) state->setup.on_second_instance(std::move(message->args), std::move(message->cwd));
}

gboolean on_hand_over_readable(gint, GIOCondition, gpointer data) {
  auto* pending = static_cast<PendingHandOver*>(data);
  if (pending->reader->read_available() == HandOverReader::Progress::reading) {
    return G_SOURCE_CONTINUE;
  }
  g_source_remove(pending->timer);
  finish_hand_over(pending);
  return G_SOURCE_REMOVE;
}

gboolean on_hand_over_late(gpointer data) {
  auto* pending = static_cast<PendingHandOver*>(data);
  g_source_remove(pending->watch);
  // Whatever is there by now; a peer still sending gets nothing.
  pending->reader->read_available();
  finish_hand_over(pending);
  return G_SOURCE_REMOVE;
}

gboolean on_second_start(gint, GIOCondition, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::unique_ptr<HandOverReader> reader = state->instance.accept_hand_over();
  if (!reader || state->hand_overs_reading >= kMaxHandOversAtOnce) return G_SOURCE_CONTINUE;
  ++state->hand_overs_reading;
  auto* pending = new PendingHandOver{state, std::move(reader)};
  pending->watch =
      g_unix_fd_add(pending->reader->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    on_hand_over_readable, pending);
  pending->timer = g_timeout_add(static_cast<guint>(SingleInstance::kHandOverDeadline.count()),
                                 on_hand_over_late, pending);
  return G_SOURCE_CONTINUE;
}

#ifdef QV_TEST_HOOKS
// Test builds only: QV_TEST_PROBE_SCRIPT names a script injected into every page, which reports
// through the "qvtest" handler (one "QVTEST <json>" line each on the standard output) and may ask
// for a page of a foreign origin to be loaded past the navigation policy, for a navigation, or for
// an event to be handed to the page.
void hand_event_to_page(State* state, const std::string& name, const std::string& payload);

void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<State*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::fprintf(stdout, "QVTEST %s\n", text);
  std::fflush(stdout);
  const json message = json::parse(text, nullptr, false);
  g_free(text);
  if (message.is_object() && message.value("action", "") == "load-foreign") {
    state->allow_next_foreign_load = true;
    webkit_web_view_load_html(state->view, message.value("html", "").c_str(),
                              message.value("base", "http://127.0.0.1:9/").c_str());
  }
  if (message.is_object() && message.value("action", "") == "navigate") {
    webkit_web_view_load_uri(state->view, message.value("url", "").c_str());
  }
  // Stands in for a back-end emitter that needs a live network (the node's first "turn").
  if (message.is_object() && message.value("action", "") == "emit" && message.contains("payload")) {
    hand_event_to_page(state, message.value("name", ""), message["payload"].dump());
  }
}

void install_test_hooks(State* state, WebKitUserContentManager* manager) {
  const char* probe_path = std::getenv("QV_TEST_PROBE_SCRIPT");
  if (probe_path == nullptr) return;
  gchar* probe = nullptr;
  if (!g_file_get_contents(probe_path, &probe, nullptr, nullptr)) return;
  WebKitUserScript* script =
      webkit_user_script_new(probe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_free(probe);
  g_signal_connect(manager, "script-message-received::qvtest", G_CALLBACK(on_test_message), state);
  webkit_user_content_manager_register_script_message_handler(manager, "qvtest");
}
#endif

Status build_window(State* state) {
  const app::AppContext& context = *state->context;
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_automation_allowed(web_context, FALSE);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(app::kAppScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_scheme_request, state,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const std::string allow_pattern = std::string(app::kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow_pattern.c_str(), nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(manager, "script-message-with-reply-received::quorvelane",
                   G_CALLBACK(on_script_message), state);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          manager, kMessageHandler, nullptr)) {
    return Error{"cannot register the script bridge"};
  }
#ifdef QV_TEST_HOOKS
  install_test_hooks(state, manager);
#endif

  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_object_unref(web_context);
  WebKitSettings* settings = webkit_web_view_get_settings(state->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  g_signal_connect(state->view, "decide-policy", G_CALLBACK(on_decide_policy), state);
  g_signal_connect(state->view, "create", G_CALLBACK(on_create_web_view), state);
  // Whether a right click opens a menu is the page's choice: the screens cancel its "contextmenu"
  // event, the not-found page does not, and WebKit then opens its own menu.
#ifdef QV_TEST_HOOKS
  g_signal_connect(state->view, "context-menu", G_CALLBACK(on_context_menu), state);
#endif
  g_signal_connect(state->view, "permission-request", G_CALLBACK(on_permission_request), state);
  g_signal_connect(state->view, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(state->view, "load-failed", G_CALLBACK(on_load_failed), state);
  g_signal_connect(state->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   state);

  const app::WindowConfig& config = context.config.window;
  GdkRGBA start_colour;
  gdk_rgba_parse(&start_colour, kStartColour);
  webkit_web_view_set_background_color(state->view, &start_colour);
  state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkCssProvider* window_style = gtk_css_provider_new();
  const std::string window_css = std::string("window { background-color: ") + kStartColour + "; }";
  gtk_css_provider_load_from_data(window_style, window_css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(state->window),
                                 GTK_STYLE_PROVIDER(window_style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(window_style);
  gtk_window_set_title(GTK_WINDOW(state->window), config.title.c_str());
  gtk_widget_set_size_request(GTK_WIDGET(state->view), config.width, config.height);
  gtk_window_set_default_size(GTK_WINDOW(state->window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(state->window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(state->window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(state->window), config.closable);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon_rgba.data(), GDK_COLORSPACE_RGB,
                                             TRUE, 8, app::kIconSize, app::kIconSize,
                                             app::kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(state->window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
  g_signal_connect(state->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* state = static_cast<State*>(data);
                     state->window_gone = true;
                     state->view = nullptr;
                     state->window = nullptr;
                     gtk_main_quit();
                   }),
                   state);
  webkit_web_view_load_uri(state->view, config.start_url.c_str());
  gtk_widget_show_all(state->window);
  return ok_status();
}

void hand_event_to_page(State* state, const std::string& name, const std::string& payload) {
  if (state->view == nullptr || !is_app_url(webkit_web_view_get_uri(state->view))) return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(
      state->view,
      "const bridge = window.__QUORVELANE_INTERNAL__; if (bridge) bridge.deliver(name, payload);",
      -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Starts the executable again with this start's arguments and environment; the new process gets
// only the standard streams of this one.
Status start_again(const State* state) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> argv;
  for (const std::string& arg : state->argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  const int error = ::posix_spawn(&child, state->executable_path.c_str(), &actions, nullptr,
                                  argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return Error{"the application cannot be started again: " + std::string(std::strerror(error))};
  }
  return ok_status();
}

}  // namespace

void clear_inspector_environment() {
  for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
                           "WEBKIT_INSPECTOR_PIPE", "WEBKIT_AUTOMATION_SERVER"}) {
    ::unsetenv(name);
  }
}

// The window is a fixed 800 x 600 of flat 2D screens. Rasterising them through GL (Skia's GPU
// raster) keeps GL surfaces and caches in the web process, which on a machine without a GPU is
// software GL on the CPU anyway: about 60 MiB more resident memory on the key choice screen
// (bench/shell measures it). Accelerated compositing stays on: the dialogs' overlays blur what
// lies behind them with backdrop filters, which only the compositor draws, so turning it off
// (hardware acceleration policy "never") would save more but lose those blurs. The entry screens'
// background blur is a plain filter on a layer of its own and looks the same either way.
void choose_rendering_environment() { ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0); }

GtkShell::GtkShell(int argc, char** argv) : state_(std::make_unique<State>()) {
  for (int i = 0; i < argc; ++i) state_->argv.emplace_back(argv[i]);
  gchar* cwd = g_get_current_dir();
  state_->start_folder = cwd;
  g_free(cwd);
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) != nullptr) state_->executable_path = resolved;
}

GtkShell::~GtkShell() = default;

Status GtkShell::run(const app::AppContext& context, app::ShellSetup setup) {
  clear_inspector_environment();
  State* state = state_.get();
  state->context = &context;
  state->setup = std::move(setup);

  InstanceMessage message;
  message.args = state->argv;
  message.cwd = state->start_folder;
  Result<SingleInstance::Role> role = state->instance.acquire(context.config.identifier, message);
  if (!role.ok()) return role.take_error();
  if (role.value() == SingleInstance::Role::handed_over) return ok_status();

  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
  g_unix_fd_add(state->instance.listen_fd(), G_IO_IN, on_second_start, state);
  QV_TRY_STATUS(build_window(state));
  // The hook never fails; its outcome is not checked.
  // From here a restart request is queued for the loop, which runs it once it starts.
  state->loop_running = true;
  (void)state->setup.setup_hook();
  gtk_main();
  state->loop_running = false;
  state->window_gone = true;
  if (state->window != nullptr) gtk_widget_destroy(state->window);
  if (state->restart_requested) {
    state->instance.release();
    return start_again(state);
  }
  return ok_status();
}

void GtkShell::request_restart() {
  State* state = state_.get();
  // Two updates may finish at once: the first request restarts, a later one waits for it.
  if (state->restart_requested.exchange(true)) return;
  if (!state->loop_running) {
    // No loop to end: the clean-up and the new start happen here.
    state->window_gone = true;
    state->instance.release();
    const Status started = start_again(state);
    if (!started.ok()) std::fprintf(stderr, "%s\n", started.error().c_str());
    std::fflush(stdout);
    std::_Exit(started.ok() ? 0 : 1);
  }
  on_main_thread([state] {
    // Closing the window ends the loop (its destroy handler quits it).
    if (state->window != nullptr) {
      gtk_widget_destroy(state->window);
    } else {
      gtk_main_quit();
    }
  });
}

Status GtkShell::deliver(std::string_view name, const std::string& payload_json) {
  State* state = state_.get();
  std::lock_guard lock(state->mutex);
  if (state->window_gone) return Error{"the window is gone: event not delivered"};
  const auto found = state->listeners.find(name);
  if (found == state->listeners.end() || found->second.empty()) return ok_status();
  on_main_thread([state, name = std::string(name), payload = payload_json] {
    hand_event_to_page(state, name, payload);
  });
  return ok_status();
}

}  // namespace qv::shell
