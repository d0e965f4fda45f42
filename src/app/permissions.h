// The access table of the shell's own operations (its core groups and plug-ins): which operation
// a page may call, from which window and which origin. The application's ten commands are not in
// it; they always go to the command dispatcher.
//
// Built once on the context thread, then read-only: check_operation() is safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

// Where a calling page comes from: the app's own origin, or a remote URL.
struct CallOrigin {
  bool local = false;
  std::string url;
};

struct Grant {
  bool local_pages = true;         // false: remote_url_pattern applies
  std::string remote_url_pattern;  // unused by this program
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // ordered by operation name
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

// Operation names are "plugin:<group>|<operation>", as the page's bridge sends them.
PermissionTable build_permission_table();

// Shell-style wildcard match: "*" any run of characters, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

// True when the call may run: not denied, and some grant of the operation matches the origin and
// the web view's or the window's label. A grant with two empty pattern lists matches nobody.
bool check_operation(const PermissionTable& table, std::string_view operation,
                     std::string_view window_label, std::string_view webview_label,
                     const CallOrigin& origin);

// The page's error when the check refuses a call.
std::string operation_refused_text(std::string_view operation);

}  // namespace qv::app
