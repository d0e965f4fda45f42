// The single-instance lock and hand-over socket; see single_instance.h.
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

namespace qv::shell {
namespace {

// Cap on the bytes kept from one hand-over, 1 << 20 = 1,048,576; once the text grows past it,
// reading stops before the end of the stream is seen, so message() never decodes it.
constexpr size_t kMaxMessageBytes = 1 << 20;

std::string system_text(int error) { return std::strerror(error); }

// A folder only this user can enter: an existing one must be ours, not a link, mode 0700.
Status ensure_private_folder(const std::string& path) {
  // EEXIST is accepted here because an existing folder is checked below, so a folder that someone
  // else made beforehand is still refused.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{"cannot create " + path + ": " + system_text(errno)};
  }
  struct stat info {};
  // lstat rather than stat: a symbolic link is reported as a link, fails S_ISDIR, and is never
  // followed.
  if (::lstat(path.c_str(), &info) != 0) return Error{"cannot inspect " + path};
  // Any group or other bit fails the check; for example, mode 0750 gives 0750 & 077 = 050, which
  // is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return Error{path + " is not a private folder of this user"};
  }
  return ok_status();
}

// SO_PEERCRED reports the connecting process; if the query fails, the peer is treated as another
// user.
bool peer_is_this_user(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::getuid();
}

// The address of a socket file. A path longer than sun_path (a deep XDG_RUNTIME_DIR) is reached
// through a descriptor of its folder, /proc/self/fd/N/name, held open for as long as the address.
class SocketAddress {
 public:
  // sun_path must hold the terminating NUL, hence >= below. For example, if a path does not fit,
  // its folder is opened as descriptor N and the address becomes /proc/self/fd/N/name.sock, which
  // must fit in turn.
  static Result<SocketAddress> of(const std::string& path) {
    SocketAddress result;
    result.address_.sun_family = AF_UNIX;
    std::string reachable = path;
    if (path.size() >= sizeof result.address_.sun_path) {
      const size_t slash = path.rfind('/');
      if (slash == std::string::npos) return Error{"socket path too long: " + path};
      const std::string folder = path.substr(0, slash);
      // O_PATH gives a descriptor that only names the folder, which is all the /proc path needs.
      result.folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (result.folder_fd_ < 0) return Error{"cannot open " + folder + ": " + system_text(errno)};
      reachable = "/proc/self/fd/" + std::to_string(result.folder_fd_) + path.substr(slash);
      // On this return, the folder descriptor already opened is closed by result's destructor.
      if (reachable.size() >= sizeof result.address_.sun_path) {
        return Error{"socket path too long: " + path};
      }
    }
    // The copy includes the NUL, which the size checks above leave room for.
    std::memcpy(result.address_.sun_path, reachable.c_str(), reachable.size() + 1);
    return result;
  }

  SocketAddress() = default;
  // Moving hands over the folder descriptor, so exactly one object closes it; returning through
  // Result needs this move.
  SocketAddress(SocketAddress&& other) noexcept
      : address_(other.address_), folder_fd_(std::exchange(other.folder_fd_, -1)) {}
  SocketAddress& operator=(SocketAddress&&) = delete;
  ~SocketAddress() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }

 private:
  sockaddr_un address_{};
  int folder_fd_ = -1;
};

Status send_message(const std::string& path, const std::string& text) {
  Result<SocketAddress> address = SocketAddress::of(path);
  if (!address.ok()) return address.take_error();
  // The first instance may hold the lock but not listen yet: try for a while.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // A fresh socket is made for each attempt, and a failed one is closed before the pause.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{"socket: " + system_text(errno)};
    if (::connect(fd, address.value().get(), sizeof(sockaddr_un)) == 0) {
      size_t sent = 0;
      while (sent < text.size()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fd);
          return Error{"cannot hand over to the running instance"};
        }
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
      return ok_status();
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Error{"the running instance does not answer on " + path};
}

}  // namespace

// Invalid UTF-8 in the arguments or the folder is replaced rather than thrown, so encoding never
// fails on odd bytes.
std::string encode_instance_message(const InstanceMessage& message) {
  return nlohmann::json{{"args", message.args}, {"cwd", message.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<InstanceMessage> decode_instance_message(const std::string& text) {
  // Without exceptions, text that does not parse yields a discarded value, which is not an object
  // and so is rejected.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto args = parsed.find("args");
  const auto cwd = parsed.find("cwd");
  if (args == parsed.end() || !args->is_array() || cwd == parsed.end() || !cwd->is_string()) {
    return std::nullopt;
  }
  InstanceMessage message;
  // A single non-string argument rejects the whole message.
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    message.args.push_back(arg.get<std::string>());
  }
  message.cwd = cwd->get<std::string>();
  return message;
}

Result<std::string> SingleInstance::runtime_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string folder = std::string(runtime) + "/quorvelane";
    QV_TRY_STATUS(ensure_private_folder(folder));
    return folder;
  }
  // Without XDG_RUNTIME_DIR, the folder goes under /tmp per user id; if another user created it
  // first, ensure_private_folder refuses it.
  std::string folder = "/tmp/quorvelane-" + std::to_string(::getuid());
  QV_TRY_STATUS(ensure_private_folder(folder));
  return folder;
}

SingleInstance::~SingleInstance() { release(); }

// Calling this twice does nothing the second time. The socket file is unlinked only by the
// instance that listens, so a start that handed over never removes it.
void SingleInstance::release() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

Result<SingleInstance::Role> SingleInstance::acquire(const std::string& identifier,
                                                     const InstanceMessage& message) {
  // Refusing '/' and NUL keeps the lock and socket names inside the runtime folder.
  for (char c : identifier) {
    if (c == '/' || c == '\0') return Error{"invalid identifier"};
  }
  Result<std::string> folder = runtime_folder();
  if (!folder.ok()) return folder.take_error();
  const std::string lock_path = folder.value() + "/" + identifier + ".lock";
  socket_path_ = folder.value() + "/" + identifier + ".sock";

  // O_NOFOLLOW refuses a link at the lock path.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return Error{"cannot open " + lock_path + ": " + system_text(errno)};
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK. That failure means another
  // instance runs, and this start hands its message over.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Error{"cannot lock " + lock_path + ": " + system_text(errno)};
    ::close(lock_fd_);
    lock_fd_ = -1;
    QV_TRY_STATUS(send_message(socket_path_, encode_instance_message(message)));
    return Role::handed_over;
  }

  // Holding the lock, any socket file left behind is stale.
  ::unlink(socket_path_.c_str());
  Result<SocketAddress> address = SocketAddress::of(socket_path_);
  if (!address.ok()) return address.take_error();
  // Non-blocking, so accept4 returns at once when no second start is waiting.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return Error{"socket: " + system_text(errno)};
  // The socket file bind creates gets no group or other permissions; the mask is restored right
  // after, before any other file is made.
  const mode_t previous_mask = ::umask(077);
  const int bound = ::bind(listen_fd_, address.value().get(), sizeof(sockaddr_un));
  ::umask(previous_mask);
  if (bound != 0 || ::listen(listen_fd_, 8) != 0) {
    return Error{"cannot listen on " + socket_path_ + ": " + system_text(errno)};
  }
  return Role::primary;
}

HandOverReader::HandOverReader(int fd, std::chrono::steady_clock::time_point deadline)
    : fd_(fd), deadline_(deadline) {}

HandOverReader::~HandOverReader() { ::close(fd_); }

HandOverReader::Progress HandOverReader::read_available() {
  char buffer[4096];
  while (!done_) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // No data yet: before the deadline, the caller is told to wait and call again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // What arrived in time is still read; only waiting for more ends at the deadline.
      if (std::chrono::steady_clock::now() < deadline_) return Progress::reading;
      done_ = true;
      break;
    }
    // A return of 0 is the sender's close and marks the message complete; any other error ends
    // reading without it.
    if (n <= 0) {
      complete_ = n == 0;
      done_ = true;
      break;
    }
    text_.append(buffer, static_cast<size_t>(n));
    if (text_.size() > kMaxMessageBytes) done_ = true;
  }
  return Progress::done;
}

std::optional<InstanceMessage> HandOverReader::message() const {
  if (!complete_) return std::nullopt;
  return decode_instance_message(text_);
}

// The accepted descriptor is non-blocking, so read_available never waits; the deadline starts at
// acceptance.
std::unique_ptr<HandOverReader> SingleInstance::accept_hand_over() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // No pending connection, as well as any failure, gives nullptr.
  if (fd < 0) return nullptr;
  if (!peer_is_this_user(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<HandOverReader>(fd, std::chrono::steady_clock::now() + kHandOverDeadline);
}

// This blocking form accepts one connection and waits on it until the message ends or
// kHandOverDeadline passes.
std::optional<InstanceMessage> SingleInstance::take_message() {
  std::unique_ptr<HandOverReader> reader = accept_hand_over();
  if (!reader) return std::nullopt;
  while (reader->read_available() == HandOverReader::Progress::reading) {
    // Rounding up keeps 0.3 ms left as a 1 ms wait instead of a busy 0. An overdue deadline is
    // clamped to 0, and the next read then ends the loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        reader->deadline() - std::chrono::steady_clock::now());
    pollfd waiting{reader->fd(), POLLIN, 0};
    ::poll(&waiting, 1,
           static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  }
  return reader->message();
}

}  // namespace qv::shell
