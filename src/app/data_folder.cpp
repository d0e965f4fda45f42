// The program's data folder; see data_folder.h.
#include "app/data_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace qv::app {
namespace {

constexpr std::string_view kFolderName = "quorvelane";

std::optional<std::string> non_empty(const EnvironmentReader& environment, std::string_view name) {
  std::optional<std::string> value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

Result<std::string> data_folder_path(const EnvironmentReader& environment,
                                     const std::string& start_folder) {
  std::filesystem::path folder;
  if (std::optional<std::string> chosen = non_empty(environment, kDataFolderVariable)) {
    folder = *chosen;
  } else if (std::optional<std::string> data_home = non_empty(environment, "XDG_DATA_HOME");
             data_home && std::filesystem::path(*data_home).is_absolute()) {
    folder = std::filesystem::path(*data_home) / kFolderName;
  } else {
    std::optional<std::string> home = non_empty(environment, "HOME");
    if (!home) home = account_home();
    if (!home) return Error{"no data folder: neither QV_DATA_DIR nor a home folder is known"};
    folder = std::filesystem::path(*home) / ".local" / "share" / kFolderName;
  }
  if (folder.is_absolute()) return folder.string();
  // A relative path would name another folder once the program is inside it, as it is when it
  // starts again after an update.
  if (!std::filesystem::path(start_folder).is_absolute()) {
    return Error{"cannot use the data folder " + folder.string() +
                 ": it is relative and the folder the program was started from can't be read"};
  }
  return (std::filesystem::path(start_folder) / folder).string();
}

Status enter_data_folder(const std::string& folder) {
  // Folder by folder from the root, so that each one this start makes gets its mode whatever the
  // umask, and one that exists is left as it is.
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : std::filesystem::path(folder)) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);
    } else if (errno != EEXIST) {
      return Error{"cannot make the data folder " + folder + ": " + std::strerror(errno)};
    }
  }
  // The folder is entered first, so that one that is no folder or can't be entered says so;
  // a failed write check goes back to where the process was.
  std::error_code unknown;
  const std::filesystem::path previous = std::filesystem::current_path(unknown);
  if (::chdir(folder.c_str()) != 0) {
    return Error{"cannot enter the data folder " + folder + ": " + std::strerror(errno)};
  }
  // Modes say nothing of a read-only mount, nor of what root may do: only a write tells.
  std::string probe = ".quorvelane-write-check-XXXXXX";
  const int written = ::mkstemp(probe.data());
  if (written < 0) {
    const int failure = errno;
    if (!unknown) std::filesystem::current_path(previous, unknown);
    return Error{"cannot write in the data folder " + folder + ": " + std::strerror(failure)};
  }
  ::close(written);
  ::unlink(probe.c_str());
  return ok_status();
}

Status enter_process_data_folder() {
  std::error_code failed;
  const std::filesystem::path start_folder = std::filesystem::current_path(failed);
  Result<std::string> folder =
      data_folder_path(read_process_environment, failed ? std::string() : start_folder.string());
  if (!folder.ok()) return folder.take_error();
  // The program started again after an update starts inside the data folder, where a relative
  // QV_DATA_DIR or HOME would lead elsewhere: it gets the absolute path to find the same one.
  ::setenv(std::string(kDataFolderVariable).c_str(), folder.value().c_str(), 1);
  return enter_data_folder(folder.value());
}

}  // namespace qv::app
