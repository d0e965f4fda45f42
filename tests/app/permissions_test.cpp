// The access table of the shell's own operations: what window "main" gets on local pages, what
// nobody gets, and that remote pages and other windows get nothing.
#include "app/permissions.h"

#include <gtest/gtest.h>

namespace qv::app {
namespace {

// The two origins differ in both the flag and the URL; in the checks below, only kLocal is ever
// granted anything.
const CallOrigin kLocal{true, "quorvelane://app/index.html"};
const CallOrigin kRemote{false, "https://example.com/"};

// An empty window list is counted as matching nobody, and a list of exactly "main" as granted to
// main. Other lists are counted in neither group, so the counts alone do not fix the size of the
// table.
TEST(Permissions, TableGrantsEightySixOperationsToMainAndFourToNobody) {
  const PermissionTable table = build_permission_table();
  int granted_to_main = 0, matching_nobody = 0;
  for (const auto& [operation, grants] : table.allowed) {
    // ASSERT rather than EXPECT: the test stops at the first operation whose grant count is not
    // one, so grants[0] below is always in range.
    ASSERT_EQ(grants.size(), 1u) << operation;
    // No grant restricts by webview, which is why the checks below can pass any webview label.
    EXPECT_TRUE(grants[0].webview_patterns.empty());
    if (grants[0].window_patterns == std::vector<std::string>{"main"}) ++granted_to_main;
    if (grants[0].window_patterns.empty()) ++matching_nobody;
  }
  EXPECT_EQ(granted_to_main, 86);
  EXPECT_EQ(matching_nobody, 4);
  // The built table denies nothing; DeniedEntriesWinOverGrants adds a denial itself.
  EXPECT_TRUE(table.denied.empty());
}

TEST(Permissions, ChecksOfTheCallsThatMatter) {
  const PermissionTable table = build_permission_table();
  struct Case {
    std::string_view operation;
    std::string_view window;
    CallOrigin origin;
    bool allowed;
  };
  // The cases cover operations granted to main, operations not granted, a remote origin for
  // operations that are granted, and other window labels. "main2" shows that a label must match
  // the whole pattern, not just begin with it.
  const Case cases[] = {
      {"plugin:clipboard-manager|read_text", "main", kLocal, true},
      {"plugin:clipboard-manager|write_text", "main", kLocal, true},
      {"plugin:clipboard-manager|clear", "main", kLocal, false},
      {"plugin:clipboard-manager|read_image", "main", kLocal, false},
      {"plugin:event|listen", "main", kLocal, true},
      {"plugin:event|unlisten", "main", kLocal, true},
      {"plugin:window|set_title", "main", kLocal, true},
      {"plugin:window|set_size", "main", kLocal, false},
      {"plugin:window|set_position", "main", kLocal, false},
      {"plugin:window|close", "main", kLocal, false},
      {"plugin:window|minimize", "main", kLocal, false},
      {"plugin:process|exit", "main", kLocal, false},
      {"plugin:process|restart", "main", kLocal, false},
      {"plugin:updater|check", "main", kLocal, false},
      {"plugin:updater|download_and_install", "main", kLocal, false},
      {"plugin:event|listen", "main", kRemote, false},
      {"plugin:clipboard-manager|read_text", "main", kRemote, false},
      {"plugin:event|listen", "other", kLocal, false},
      {"plugin:event|listen", "main2", kLocal, false},
      {"generate_keys", "main", kLocal, false},  // commands are never looked up here
  };
  // "any-webview" is arbitrary, because the first test asserts that no grant carries webview
  // patterns.
  for (const Case& c : cases) {
    EXPECT_EQ(check_operation(table, c.operation, c.window, "any-webview", c.origin), c.allowed)
        << c.operation << " from " << c.window;
  }
}

TEST(Permissions, DeniedEntriesWinOverGrants) {
  PermissionTable table = build_permission_table();
  // Adding an entry with an empty value is enough: the call is refused even from "main" on a local
  // page, where it would otherwise be granted.
  table.denied["plugin:event|listen"] = {};
  EXPECT_FALSE(check_operation(table, "plugin:event|listen", "main", "main", kLocal));
}

TEST(Permissions, LabelPatternsAreShellWildcards) {
  // "*" matches any run of characters, including none, and "?" matches exactly one. Matching is
  // case-sensitive and must cover the whole label. For example, "a*b*c" fails on "aXbY" because no
  // "c" is left for the final literal.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"main", "main", true},  {"main", "mainx", false}, {"main", "Main", false},
      {"ma*", "main", true},   {"*", "", true},          {"m?in", "main", true},
      {"m?in", "min", false},  {"*n", "main", true},     {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false}};
  for (const auto& [pattern, label, matches] : cases) {
    EXPECT_EQ(label_matches(pattern, label), matches) << pattern << " / " << label;
  }
}

}  // namespace
}  // namespace qv::app
