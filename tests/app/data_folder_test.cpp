// The data folder: which folder the settings name, and entering it on real folders (made with
// mode 0700 whatever the umask, an existing one kept as it is, and the texts when it cannot be
// made or entered).
#include "app/data_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scoped_environment.h"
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
      {"a relative home folder from the start folder",
       {{"HOME", "u"}},
       "/start/u/.local/share/quorvelane"},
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

// A start folder that can't be read (given as empty) leaves a relative path nothing to count
// from: it is refused, never used as it is.
TEST(DataFolder, ARelativePathWithoutAStartFolderIsRefused) {
  struct Case {
    std::string variable;
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"QV_DATA_DIR", "copy",
       "cannot use the data folder copy: it is relative and the folder the program was started "
       "from can't be read"},
      {"HOME", "u",
       "cannot use the data folder u/.local/share/quorvelane: it is relative and the folder the "
       "program was started from can't be read"},
  };
  for (const Case& test : cases) {
    const EnvironmentReader environment = [&test](std::string_view name) {
      return name == test.variable ? std::optional<std::string>(test.value) : std::nullopt;
    };
    const Result<std::string> folder = data_folder_path(environment, "");
    ASSERT_FALSE(folder.ok()) << test.variable;
    EXPECT_EQ(folder.error(), test.error);
  }
  const EnvironmentReader absolute = [](std::string_view name) {
    return name == "QV_DATA_DIR" ? std::optional<std::string>("/copies/one") : std::nullopt;
  };
  EXPECT_EQ(data_folder_path(absolute, "").value(), "/copies/one");
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

void make_file(const fs::path& path) { std::ofstream(path) << "kept"; }

// What a folder holds, sorted; nothing when it does not exist or is no folder.
std::vector<fs::path> listing(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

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
      {"an existing folder keeps its mode and its files",
       [](const fs::path& root) {
         make_folder(root / "kept", 0755);
         make_file(root / "kept" / "Quorvelane.db");
       },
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
    const std::vector<fs::path> before = listing(folder);
    // A umask that would take the owner's write right: the folders are made 0700 all the same.
    const mode_t previous_mask = ::umask(0277);
    const Status entered = enter_data_folder(folder.string());
    ::umask(previous_mask);
    if (test.error.empty()) {
      ASSERT_TRUE(entered.ok()) << test.what << ": " << entered.error();
      EXPECT_TRUE(fs::equivalent(fs::current_path(), folder)) << test.what;
      // The write check leaves nothing of its own behind.
      EXPECT_EQ(listing(folder), before) << test.what;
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

// A data folder on a read-only file system passes every mode check, the more so for root: the
// start finds it out by writing, and leaves the working directory and the folder as they were.
TEST(DataFolder, AFolderThatCannotBeWrittenIsRefused) {
  WorkingFolder sandbox;
  const fs::path mount_point = sandbox.path() / "read-only";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  fs::create_directories(mount_point / "data");
  make_file(mount_point / "data" / "Quorvelane.db");
  const bool read_only =
      ::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  for (const fs::path& folder : {mount_point, mount_point / "data"}) {
    if (!read_only) break;
    const Status entered = enter_data_folder(folder.string());
    ASSERT_FALSE(entered.ok()) << folder;
    EXPECT_EQ(entered.error(),
              "cannot write in the data folder " + folder.string() + ": Read-only file system");
    EXPECT_TRUE(fs::equivalent(fs::current_path(), sandbox.path()));
  }
  const Status missing = enter_data_folder((mount_point / "new").string());
  const std::vector<fs::path> left{fs::directory_iterator(mount_point / "data"), {}};
  ::umount2(mount_point.c_str(), MNT_DETACH);
  ASSERT_TRUE(read_only) << "the tmpfs could not be made read-only";
  EXPECT_EQ(missing.error(), "cannot make the data folder " + (mount_point / "new").string() +
                                 ": Read-only file system");
  EXPECT_EQ(left, std::vector<fs::path>{mount_point / "data" / "Quorvelane.db"});
}

// With a relative HOME the folder counts from the start folder, and the program started again
// from inside it, as after an update, enters the same folder instead of one nested in it.
TEST(DataFolder, ARelativeHomeGivesOneAbsoluteFolderAcrossARestart) {
  WorkingFolder sandbox;
  const ScopedEnvironment chosen("QV_DATA_DIR", std::nullopt);
  const ScopedEnvironment data_home("XDG_DATA_HOME", std::nullopt);
  const ScopedEnvironment home("HOME", "home");
  const fs::path expected = sandbox.path() / "home/.local/share/quorvelane";
  ASSERT_TRUE(enter_process_data_folder().ok());
  EXPECT_EQ(fs::current_path(), expected);
  EXPECT_EQ(std::string(std::getenv("QV_DATA_DIR")), expected.string());
  const Status restarted = enter_process_data_folder();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ(fs::current_path(), expected);
  EXPECT_FALSE(fs::exists(expected / "home"));
}

// A start folder that was removed can't be read: a relative HOME is refused with the folder's
// name, an absolute QV_DATA_DIR is entered all the same.
TEST(DataFolder, TheProcessRefusesARelativeFolderFromAStartFolderThatIsGone) {
  WorkingFolder sandbox;
  const fs::path gone = sandbox.path() / "gone";
  fs::create_directories(gone);
  const ScopedEnvironment chosen("QV_DATA_DIR", std::nullopt);
  const ScopedEnvironment data_home("XDG_DATA_HOME", std::nullopt);
  const ScopedEnvironment home("HOME", "home");
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);
  const Status entered = enter_process_data_folder();
  ASSERT_FALSE(entered.ok());
  EXPECT_EQ(entered.error(),
            "cannot use the data folder home/.local/share/quorvelane: it is relative and the "
            "folder the program was started from can't be read");
  ::setenv("QV_DATA_DIR", (sandbox.path() / "data").c_str(), 1);
  ASSERT_TRUE(enter_process_data_folder().ok());
  EXPECT_EQ(fs::current_path(), sandbox.path() / "data");
}

// The process's own entry takes a relative QV_DATA_DIR from the folder it starts in and leaves
// the absolute path in the environment, where a restart finds it.
TEST(DataFolder, TheProcessEntersARelativeSettingFromItsStartFolder) {
  WorkingFolder sandbox;
  const ScopedEnvironment chosen("QV_DATA_DIR", "copy/data");
  const Status entered = enter_process_data_folder();
  ASSERT_TRUE(entered.ok()) << entered.error();
  EXPECT_EQ(std::string(std::getenv("QV_DATA_DIR")), (sandbox.path() / "copy/data").string());
  EXPECT_TRUE(fs::equivalent(fs::current_path(), sandbox.path() / "copy/data"));
}

}  // namespace
}  // namespace qv::app
