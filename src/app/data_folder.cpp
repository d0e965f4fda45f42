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
  if (std::optional<std::string> chosen = non_empty(environment, kDataFolderVariable)) {
    return (std::filesystem::path(start_folder) / *chosen).string();
  }
  if (std::optional<std::string> data_home = non_empty(environment, "XDG_DATA_HOME");
      data_home && std::filesystem::path(*data_home).is_absolute()) {
    return (std::filesystem::path(*data_home) / kFolderName).string();
  }
  std::optional<std::string> home = non_empty(environment, "HOME");
  if (!home) home = account_home();
  if (!home) return Error{"no data folder: neither QV_DATA_DIR nor a home folder is known"};
  return (std::filesystem::path(*home) / ".local" / "share" / kFolderName).string();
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
  if (::chdir(folder.c_str()) != 0) {
    return Error{"cannot enter the data folder " + folder + ": " + std::strerror(errno)};
  }
  return ok_status();
}

Status enter_process_data_folder() {
  std::error_code failed;
  const std::filesystem::path start_folder = std::filesystem::current_path(failed);
  Result<std::string> folder = data_folder_path(read_process_environment, start_folder.string());
  if (!folder.ok()) return folder.take_error();
  if (non_empty(read_process_environment, kDataFolderVariable)) {
    ::setenv(std::string(kDataFolderVariable).c_str(), folder.value().c_str(), 1);
  }
  return enter_data_folder(folder.value());
}

}  // namespace qv::app
