// What the self-update tests share: a test CA trusted through SSL_CERT_FILE, a minisign key pair
// made by the real tool, small ELF executables for this machine, an event sink that records and
// can refuse chosen events, and the lines a run printed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/events.h"
#include "minisign_tool.h"
#include "test_http_server.h"

namespace qv::test {

// An ELF executable header for this machine followed by `size - 64` bytes of a pattern.
inline std::string elf_package(size_t size, char fill = 0) {
  std::string bytes(size, fill);
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  for (size_t i = 0; i < sizeof ident; ++i) bytes[i] = static_cast<char>(ident[i]);
  for (size_t i = 8; i < 16; ++i) bytes[i] = 0;
#if defined(__x86_64__)
  const uint16_t machine = 62;
#elif defined(__aarch64__)
  const uint16_t machine = 183;
#endif
  const uint16_t type = 2;  // ET_EXEC
  bytes[16] = static_cast<char>(type & 0xFF);
  bytes[17] = static_cast<char>(type >> 8);
  bytes[18] = static_cast<char>(machine & 0xFF);
  bytes[19] = static_cast<char>(machine >> 8);
  return bytes;
}

// The CA of the loopback HTTPS server, trusted while this object lives.
class TrustedTestTls {
 public:
  TrustedTestTls() : tls_(node::testing::make_test_tls("127.0.0.1")) {
    ca_file_ = std::filesystem::temp_directory_path() /
               ("qv-update-ca-" + std::to_string(::getpid()) + ".pem");
    write_whole_file(ca_file_, tls_.ca_pem);
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  }
  ~TrustedTestTls() {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ignored;
    std::filesystem::remove(ca_file_, ignored);
  }
  const node::testing::TestTls& tls() const { return tls_; }

 private:
  node::testing::TestTls tls_;
  std::filesystem::path ca_file_;
};

class RecordingEvents final : public EventSink {
 public:
  Status emit(std::string_view name, std::string payload) override {
    if (refused.count(std::string(name)) != 0) return Error{"the window is gone"};
    emitted.emplace_back(name, std::move(payload));
    return ok_status();
  }
  std::set<std::string> refused;
  std::vector<std::pair<std::string, std::string>> emitted;
};

// A temporary stream for a run's standard-output lines.
class CapturedLines {
 public:
  CapturedLines() : file_(std::tmpfile()) {}
  ~CapturedLines() { std::fclose(file_); }
  std::FILE* file() const { return file_; }
  std::vector<std::string> lines() const {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    char buffer[4096];
    std::string line;
    while (std::fgets(buffer, sizeof buffer, file_)) {
      line += buffer;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        out.push_back(line);
        line.clear();
      }
    }
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace qv::test
