// The data folder: which folder the settings name, and entering it on real folders (made with
// mode 0700 whatever the umask, an existing one kept as it is, and the texts when it cannot be
// made or entered).
#include "app/data_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "working_folder.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

std::string account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(DataFolder, ChosenFromTheSettings) {
  using Settings = std::map<std::string, std::string, std::less<>>;
  const std::string account = account_home() + "/.local/share/quorvelane";
  struct Case {
    const char* what;
    Settings settings;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"QV_DATA_DIR first",
       {{"QV_DATA_DIR", "/copies/two"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}},
       "/copies/two"},
      {"a relative QV_DATA_DIR from the start folder", {{"QV_DATA_DIR", "copy"}}, "/start/copy"},
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/quorvelane"},
      {"XDG_DATA_HOME with a trailing slash", {{"XDG_DATA_HOME", "/xdg/"}}, "/xdg/quorvelane"},
      {"neither: the home folder", {{"HOME", "/home/u"}}, "/home/u/.local/share/quorvelane"},
      {"empty values count as unset",
       {{"QV_DATA_DIR", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/quorvelane"},
      {"a relative XDG_DATA_HOME counts as unset",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/quorvelane"},
      {"no HOME: the account's home folder", {}, account},
      {"an empty HOME: the account's home folder", {{"HOME", ""}}, account},
  };
  for (const Case& test : cases) {
    const EnvironmentReader environment =
        [&test](std::string_view name) -> std::optional<std::string> {
      const auto found = test.settings.find(name);
      if (found == test.settings.end()) return std::nullopt;
      return found->second;
    };
    const Result<std::string> folder = data_folder_path(environment, "/start");
    ASSERT_TRUE(folder.ok()) << test.what << ": " << folder.error();
    EXPECT_EQ(folder.value(), test.expected) << test.what;
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

void make_file(const fs::path& path) { std::ofstream(path) << "kept"; }

void make_folder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

TEST(DataFolder, EnteringMakesTheFolderOrKeepsIt) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> prepare;
    std::string folder;  // under the test's root
    std::vector<std::pair<std::string, mode_t>> modes;
    std::string error;  // after the root's path; none when the folder is entered
  };
  const std::vector<Case> cases = {
      {"a new folder and its parents",
       [](const fs::path&) {},
       "new/share/quorvelane",
       {{"new", 0700}, {"new/share", 0700}, {"new/share/quorvelane", 0700}},
       ""},
      {"an existing folder keeps its mode",
       [](const fs::path& root) { make_folder(root / "kept", 0755); },
       "kept",
       {{"kept", 0755}},
       ""},
      {"an existing parent keeps its mode",
       [](const fs::path& root) { make_folder(root / "parent", 0751); },
       "parent/quorvelane",
       {{"parent", 0751}, {"parent/quorvelane", 0700}},
       ""},
      {"under a plain file",
       [](const fs::path& root) { make_file(root / "plain"); },
       "plain/quorvelane",
       {},
       "cannot make the data folder @/plain/quorvelane: Not a directory"},
      {"a plain file",
       [](const fs::path& root) { make_file(root / "plain"); },
       "plain",
       {},
       "cannot enter the data folder @/plain: Not a directory"},
  };
  for (const Case& test : cases) {
    WorkingFolder sandbox;
    const fs::path root = sandbox.path();
    test.prepare(root);
    const fs::path folder = root / test.folder;
    // A umask that would take the owner's write right: the folders are made 0700 all the same.
    const mode_t previous_mask = ::umask(0277);
    const Status entered = enter_data_folder(folder.string());
    ::umask(previous_mask);
    if (test.error.empty()) {
      ASSERT_TRUE(entered.ok()) << test.what << ": " << entered.error();
      EXPECT_TRUE(fs::equivalent(fs::current_path(), folder)) << test.what;
    } else {
      ASSERT_FALSE(entered.ok()) << test.what;
      std::string expected = test.error;
      expected.replace(expected.find('@'), 1, root.string());
      EXPECT_EQ(entered.error(), expected) << test.what;
      EXPECT_TRUE(fs::equivalent(fs::current_path(), root)) << test.what;
    }
    for (const auto& [path, mode] : test.modes) {
      EXPECT_EQ(mode_of(root / path), mode) << test.what << ": " << path;
    }
  }
}

// The process's own entry takes a relative QV_DATA_DIR from the folder it starts in and leaves
// the absolute path in the environment, where a restart finds it.
TEST(DataFolder, TheProcessEntersARelativeSettingFromItsStartFolder) {
  WorkingFolder sandbox;
  const char* previous = std::getenv("QV_DATA_DIR");
  const std::optional<std::string> kept =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("QV_DATA_DIR", "copy/data", 1);
  const Status entered = enter_process_data_folder();
  const std::string setting = std::getenv("QV_DATA_DIR");
  if (kept) {
    ::setenv("QV_DATA_DIR", kept->c_str(), 1);
  } else {
    ::unsetenv("QV_DATA_DIR");
  }
  ASSERT_TRUE(entered.ok()) << entered.error();
  EXPECT_EQ(setting, (sandbox.path() / "copy/data").string());
  EXPECT_TRUE(fs::equivalent(fs::current_path(), sandbox.path() / "copy/data"));
}

}  // namespace
}  // namespace qv::app
