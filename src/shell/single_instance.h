// Keeps the program to one running instance per user: the first start holds a lock and listens
// on a Unix socket that only this user can reach; a later start hands its arguments and working
// directory to the first through that socket and ends.
//
// POSIX only, no toolkit. Used by the GTK shell on its main thread: acquire() once at start-up,
// then the shell watches listen_fd(), calls accept_hand_over() when it is readable and feeds the
// reader as its socket becomes readable, never blocking; take_message() does the same in one
// blocking call. A hand-over has one overall deadline, so a peer that drips its bytes is cut off.
// Failures of a single hand-over (a bad, slow or foreign peer) are dropped; they never stop the
// running instance.
//
// Messages are compact JSON {"args":[...],"cwd":"..."}. Arguments and folders are bytes; bytes
// that are not UTF-8 are sent as U+FFFD, so every start can hand over and the running instance
// only ever receives valid UTF-8 text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qv::shell {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// One accepted hand-over, read without blocking as its bytes arrive. Closes its socket when
// destroyed.
class HandOverReader {
 public:
  enum class Progress { reading, done };

  HandOverReader(int fd, std::chrono::steady_clock::time_point deadline);
  ~HandOverReader();
  HandOverReader(const HandOverReader&) = delete;
  HandOverReader& operator=(const HandOverReader&) = delete;

  int fd() const { return fd_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // Reads what has arrived. `done` when the peer has finished, failed or sent too much, or when
  // it has nothing more to read past the deadline; then message() tells whether a whole message
  // came.
  Progress read_available();
  std::optional<InstanceMessage> message() const;

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::string text_;
  bool complete_ = false;
  bool done_ = false;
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

  // The whole time a hand-over may take, from its acceptance to its last byte.
  static constexpr std::chrono::milliseconds kHandOverDeadline{2000};

  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting connection without blocking; nothing when there is none or the peer is
  // not this user.
  std::unique_ptr<HandOverReader> accept_hand_over();
  // Accepts one waiting connection and reads its message, blocking until it is read or its
  // deadline has passed; nothing when the peer is not this user or its message cannot be read in
  // time.
  std::optional<InstanceMessage> take_message();

  // The folder that holds the lock and the socket (for tests).
  static Result<std::string> runtime_folder();

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::string socket_path_;
};

// Never fails: bytes that are not UTF-8 become U+FFFD. decode(encode(m)) gives m back whenever
// m's texts are UTF-8.
std::string encode_instance_message(const InstanceMessage& message);
// Nothing for any text that is not such a message (malformed JSON, wrong shapes, not UTF-8).
std::optional<InstanceMessage> decode_instance_message(const std::string& text);

}  // namespace qv::shell
