// Test fixture: a js-libp2p program of tests/interop run as a child process with arguments,
// spoken to with one JSON command a line. Every wait is bounded; the destructor ends the process
// (closing its input, then killing it if it does not stop by itself).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::p2p::testing {

// tests/interop, found from this header's own place in the source tree.
inline std::filesystem::path interop_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "interop";
}

// Whether the js peers can run here: node on the path and the packages installed.
inline bool js_peers_available() {
  if (!std::filesystem::exists(interop_dir() / "node_modules" / "@libp2p" / "gossipsub")) {
    return false;
  }
  return std::system("node --version > /dev/null 2>&1") == 0;
}

class JsProcess {
 public:
  bool start(const std::string& script, const std::vector<std::string>& arguments = {}) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    const std::string directory = interop_dir().string();
    std::vector<std::string> words = {"node", script};
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      close(to_child[1]);
      close(from_child[0]);
      if (chdir(directory.c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      for (auto& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    auto hello = read_line(std::chrono::seconds(30));
    if (!hello) return false;
    info_ = nlohmann::json::parse(*hello, nullptr, false);
    return info_.is_object() && info_.contains("peer");
  }

  ~JsProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (output_ >= 0) close(output_);
  }

  std::string peer_id() const { return info_["peer"].get<std::string>(); }
  std::string address() const { return info_["addrs"][0].get<std::string>(); }

  void send(const nlohmann::json& command) {
    std::string line = command.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t count = write(input_, line.data() + done, line.size() - done);
      if (count <= 0) return;
      done += static_cast<std::size_t>(count);
    }
  }

  // The next line the program writes, as JSON; a null value when none came in time.
  nlohmann::json answer(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto line = read_line(limit);
    if (!line) return nullptr;
    return nlohmann::json::parse(*line, nullptr, false);
  }

  nlohmann::json call(const nlohmann::json& command,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    send(command);
    return answer(limit);
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd descriptor{output_, POLLIN, 0};
      if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t count = read(output_, chunk, sizeof chunk);
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  nlohmann::json info_;
};

}  // namespace qv::p2p::testing
