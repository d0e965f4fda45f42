// Keeps the program to one running instance per user: the first start holds a lock and listens
// on a Unix socket that only this user can reach; a later start hands its arguments and working
// directory to the first through that socket and ends.
//
// POSIX only, no toolkit. Used by the GTK shell on its main thread: acquire() once at start-up,
// then the shell watches listen_fd() and calls take_message() when it is readable. Failures of a
// single hand-over (a bad or foreign peer) are dropped; they never stop the running instance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qv::shell {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  enum class Role { primary, handed_over };

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock named after `identifier` or, when another instance holds it, sends it
  // `message`. The folder is $XDG_RUNTIME_DIR, or a user-only folder under /tmp.
  Result<Role> acquire(const std::string& identifier, const InstanceMessage& message);

  // Gives up the lock and the socket, so that a new start becomes the primary instance.
  void release();

  int listen_fd() const { return listen_fd_; }
  // Accepts one connection and reads its message; nothing when the peer is not this user or its
  // message cannot be read.
  std::optional<InstanceMessage> take_message();

  // The folder that holds the lock and the socket (for tests).
  static Result<std::string> runtime_folder();

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::string socket_path_;
};

std::string encode_instance_message(const InstanceMessage& message);
std::optional<InstanceMessage> decode_instance_message(const std::string& text);

}  // namespace qv::shell
