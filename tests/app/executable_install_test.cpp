// Installing an update on this platform: only an ELF executable for this machine is accepted,
// it replaces the executable whole with mode 0755 and leaves no temporary file, and a folder
// that cannot be written changes nothing.
#include "app/executable_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "minisign_tool.h"
#include "update_test_support.h"
#include "working_folder.h"

namespace qv::app {
namespace {

TEST(ExecutableCheck, AcceptsOnlyAnExecutableForThisMachine) {
  // elf_package gives a package the check accepts. Each case then uses changed() to alter one byte
  // of it, and the case's label says what that byte turns the file into.
  const std::string good = test::elf_package(128);
  const auto changed = [&](size_t at, char value) {
    std::string bytes = good;
    bytes[at] = value;
    return bytes;
  };
  struct Case {
    const char* what;
    std::string package;
    std::string failure;  // "" when accepted
  };
  const Case cases[] = {
      {"an executable for this machine", good, ""},
      {"a position-independent executable", changed(16, 3), ""},
      {"a text file", "#!/bin/sh\necho not a program\n" + std::string(64, ' '),
       "the update package is not an ELF executable"},
      {"a short ELF header", good.substr(0, 40), "the update package is not an ELF executable"},
      {"a 32-bit file", changed(4, 1),
       "the update package is an ELF file for another kind of machine"},
      {"a big-endian file", changed(5, 2),
       "the update package is an ELF file for another kind of machine"},
      {"an object file", changed(16, 1), "the update package is an ELF file but not an executable"},
      {"another processor", changed(18, 40),
       "the update package is an executable for another processor"},
  };
  // An empty failure text means the check must pass. Otherwise the check must fail with exactly
  // that text.
  for (const Case& c : cases) {
    const Status checked = check_executable_for_this_machine(c.package);
    if (c.failure.empty()) {
      EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.error(), c.failure) << c.what;
    }
  }
  // The test program itself is one.
  EXPECT_TRUE(
      check_executable_for_this_machine(test::read_whole_file(running_executable_path().value()))
          .ok());
}

TEST(ExecutableInstall, ReplacesTheFileWholeOrChangesNothing) {
  WorkingFolder folder;
  const std::filesystem::path executable = folder.path() / "quorvelane";
  test::write_whole_file(executable, "old program");
  ::chmod(executable.c_str(), 0700);
  const std::string package = test::elf_package(4096, 'n');

  ASSERT_TRUE(install_executable(package, executable.string()).ok());
  EXPECT_EQ(test::read_whole_file(executable), package);
  struct stat info {};
  ASSERT_EQ(::stat(executable.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // The folder holds one entry, the executable itself, so no temporary file from the write is left
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1);

  // Refused packages and unusable places leave the installed program as it is.
  EXPECT_FALSE(install_executable("not a program", executable.string()).ok());
  // "a-file" is a plain file, so nothing can be created below it. The error names the target path
  // and adds the system's reason.
  const std::filesystem::path blocked = folder.path() / "a-file" / "quorvelane";
  test::write_whole_file(folder.path() / "a-file", "");
  const Status refused = install_executable(package, blocked.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "cannot write beside " + blocked.string() + ": Not a directory");
  EXPECT_EQ(test::read_whole_file(executable), package);
  // There are two entries now: the installed executable and "a-file". The refused installs added
  // nothing, and the executable still holds the earlier package.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            2);
}

}  // namespace
}  // namespace qv::app
