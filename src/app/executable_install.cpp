// Replacing the running executable; see executable_install.h.
#include "app/executable_install.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qv::app {
namespace {

#if defined(__x86_64__)
// The expected ELF machine number is fixed at compile time from the target processor, so a build
// accepts only packages for its own processor.
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#elif defined(__riscv)
constexpr uint16_t kMachine = EM_RISCV;
#else
#error "no ELF machine number for this processor"
#endif

// The ELF class follows the pointer width of this build: 8-byte pointers require ELFCLASS64.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

// This reads errno, so it must be called before any other system call can overwrite it.
std::string system_text() { return std::strerror(errno); }

// Short writes are continued from where they stopped, and EINTR is retried. A write of zero bytes
// ends the loop as a failure rather than spinning.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return Error{system_text()};
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return ok_status();
}

}  // namespace

Result<std::string> running_executable_path() {
  char resolved[PATH_MAX];
  // realpath follows the /proc/self/exe link and every link after it, giving the file that an
  // update must replace.
  if (::realpath("/proc/self/exe", resolved) == nullptr) {
    return Error{"the running executable cannot be found: " + system_text()};
  }
  return std::string(resolved);
}

Status check_executable_for_this_machine(std::string_view package) {
  // e_type and e_machine sit at the same offsets in both classes; the header is at least 52 bytes.
  if (package.size() < sizeof(Elf32_Ehdr) || package.compare(0, SELFMAG, ELFMAG) != 0) {
    return Error{"the update package is not an ELF executable"};
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(package.data());
  // The class and data-encoding bytes must match this build before the header fields can be read
  // as this machine's numbers.
  if (bytes[EI_CLASS] != kClass || bytes[EI_DATA] != kByteOrder) {
    return Error{"the update package is an ELF file for another kind of machine"};
  }
  uint16_t type = 0, machine = 0;
  // memcpy reads the fields without alignment assumptions. Host byte order is right here because
  // the check above made the file's byte order equal to the host's.
  std::memcpy(&type, bytes + offsetof(Elf64_Ehdr, e_type), sizeof type);
  std::memcpy(&machine, bytes + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  // ET_DYN is the type that position-independent executables carry, so both kinds are accepted.
  if (type != ET_EXEC && type != ET_DYN) {
    return Error{"the update package is an ELF file but not an executable"};
  }
  if (machine != kMachine) {
    return Error{"the update package is an executable for another processor"};
  }
  return ok_status();
}

Status install_executable(std::string_view package, const std::string& executable_path) {
  QV_TRY_STATUS(check_executable_for_this_machine(package));
  // For example, "/opt/qv/quorvelane" gives the folder "/opt/qv", the name "quorvelane" and the
  // temporary file "/opt/qv/.quorvelane.update-XXXXXX". The temporary file sits in the same folder
  // so the final rename stays within one file system.
  const size_t slash = executable_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : executable_path.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? executable_path : executable_path.substr(slash + 1);
  std::string temporary = folder + "/." + name + ".update-XXXXXX";
  // mkostemp replaces the XXXXXX with a unique suffix and creates the file exclusively, so
  // concurrent installs never share a file. O_CLOEXEC keeps the descriptor out of any child
  // process.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Error{"cannot write beside " + executable_path + ": " + system_text()};

  auto fail = [&](const std::string& what) -> Status {
    // The reason is built before close and unlink run, so it carries the errno of the step that
    // failed.
    const std::string reason = what + ": " + system_text();
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return Error{reason};
  };
  if (Status written = write_all(fd, package); !written.ok()) {
    const std::string reason = "cannot write " + temporary + ": " + written.error();
    ::close(fd);
    ::unlink(temporary.c_str());
    return Error{reason};
  }
  // The mode is set before the rename, so the file is executable from the moment it takes the
  // executable's name.
  if (::fchmod(fd, 0755) != 0) return fail("cannot make " + temporary + " executable");
  // The contents must reach the disk before the rename makes the new name point at them; otherwise
  // a crash could leave an empty or partial executable under the real name.
  if (::fsync(fd) != 0) return fail("cannot flush " + temporary);
  if (::close(fd) != 0) {
    const std::string reason = "cannot close " + temporary + ": " + system_text();
    ::unlink(temporary.c_str());
    return Error{reason};
  }
  // rename replaces the old directory entry in one step. The running process keeps its already
  // opened old file.
  if (::rename(temporary.c_str(), executable_path.c_str()) != 0) {
    const std::string reason = "cannot replace " + executable_path + ": " + system_text();
    ::unlink(temporary.c_str());
    return Error{reason};
  }
  // The rename itself reaches the disk with the folder's entry.
  if (const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  // A failure to flush the folder does not change the result; the install counts as done once the
  // rename has succeeded.
  return ok_status();
}

}  // namespace qv::app
