// The access table and its check; see permissions.h.
#include "app/permissions.h"

namespace qv::app {
namespace {

// The default set of each core group, the window title setter and the clipboard's text reading
// and writing: everything granted to the window "main", on local pages only.
constexpr std::string_view kGrantedToMain[] = {
    // application
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|shell_version",
    // events
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // images
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // menus
    "plugin:menu|new",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|create_default",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_icon",
    // paths
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // web views
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // windows
    "plugin:window|get_all_windows",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|available_monitors",
    "plugin:window|monitor_from_point",
    "plugin:window|cursor_position",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|scale_factor",
    "plugin:window|title",
    "plugin:window|theme",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|set_title",
    // clipboard plug-in
    "plugin:clipboard-manager|read_text",
    "plugin:clipboard-manager|write_text",
};

// The updater's operations carry grants that match no caller: pages never reach them.
constexpr std::string_view kUpdaterOperations[] = {
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
    "plugin:updater|download_and_install"};

// Returns true at the first pattern that matches the label. An empty pattern list always returns
// false, so a grant whose two lists are both empty can never match.
bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& pattern : patterns) {
    if (label_matches(pattern, label)) return true;
  }
  return false;
}

// A grant applies only when its local or remote kind equals the caller's origin. A remote grant
// must also match the page URL against its pattern. After that, one matching label is enough, from
// either the web view or the window. For example, the table's grant {true, "", {"main"}, {}}
// called from a local page in the window "main" passes the first check, skips the URL check and
// matches through window_patterns.
bool grant_matches(const Grant& grant, std::string_view window_label,
                   std::string_view webview_label, const CallOrigin& origin) {
  if (grant.local_pages != origin.local) return false;
  // Local grants never look at the URL, so their empty remote_url_pattern is never matched.
  if (!grant.local_pages && !label_matches(grant.remote_url_pattern, origin.url)) return false;
  // The labels are alternatives: a grant with only window patterns still matches from any web view
  // inside a matching window.
  return any_matches(grant.webview_patterns, webview_label) ||
         any_matches(grant.window_patterns, window_label);
}

}  // namespace

// Every core and clipboard operation gets one local grant for the window "main". The updater
// operations get a local grant with no patterns. They are therefore present in allowed, yet
// check_operation refuses every call to them. The denied map stays empty.
PermissionTable build_permission_table() {
  PermissionTable table;
  for (std::string_view operation : kGrantedToMain) {
    table.allowed[std::string(operation)].push_back(Grant{true, "", {"main"}, {}});
  }
  for (std::string_view operation : kUpdaterOperations) {
    table.allowed[std::string(operation)].push_back(Grant{true, "", {}, {}});
  }
  return table;
}

// Worked example with pattern "a*c" and label "abbc". 'a' matches (p=1, l=1). '*' sets star=1 and
// resume=1 (p=2). 'c' against 'b' fails, so backtracking gives p=2, l=2. It fails again, giving
// l=3. 'c' then matches (p=3, l=4), and p equals the pattern's size, so the result is true. An
// empty pattern matches only an empty label.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one back-tracking point for the last "*".
  size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p, ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remember where the star is and let it first absorb no characters of the label.
      star = p++, resume = l;
    } else if (star != std::string_view::npos) {
      // Let the last star absorb one more label character and retry the pattern after it. Because
      // resume only grows, the loop ends.
      p = star + 1, l = ++resume;
    } else {
      // A mismatch with no star before it cannot be repaired.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool check_operation(const PermissionTable& table, std::string_view operation,
                     std::string_view window_label, std::string_view webview_label,
                     const CallOrigin& origin) {
  // A denial wins over any grant. The std::less<> comparator lets the string_view be looked up
  // without building a std::string.
  if (table.denied.find(operation) != table.denied.end()) return false;
  const auto allowed = table.allowed.find(operation);
  // An operation missing from the table is refused, not allowed by default.
  if (allowed == table.allowed.end()) return false;
  for (const Grant& grant : allowed->second) {
    if (grant_matches(grant, window_label, webview_label, origin)) return true;
  }
  return false;
}

// For example, "plugin:updater|check not allowed".
std::string operation_refused_text(std::string_view operation) {
  return std::string(operation) + " not allowed";
}

}  // namespace qv::app
