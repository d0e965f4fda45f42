// The streamed download over the node's HTTP client; see streamed_download.h.
#include "app/streamed_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/event_emitter.h"
#include "app/event_payloads.h"
#include "node/http_client.h"

namespace qv::app {
namespace {

// errno must be read straight after the failing call, before anything else can change it.
std::string system_text() { return std::strerror(errno); }

// write() may take only part of the piece, so the loop writes the rest. An interrupted call is
// retried. A return of 0 counts as failure, so the loop cannot spin.
Status write_piece(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t written = ::write(fd, piece.data(), piece.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return Error{system_text()};
    piece.remove_prefix(static_cast<size_t>(written));
  }
  return ok_status();
}

}  // namespace

// For example, 1500 bytes of an announced 4000 gives 0.375 × 100 = 37.5, which rounds to 38.
double download_percentage(double received, uint64_t announced) {
  return std::round(received / static_cast<double>(announced) * 100.0);
}

// The two callbacks share fd, announced, received and failure with this function. The head
// callback opens the file that the body callback writes to. failure keeps a callback's own text so
// that a stopped outcome can report it.
Status stream_to_file(const std::string& url, const std::string& destination,
                      std::string_view label, EventSink& events, std::FILE* output) {
  const std::string name(label);
  node::HttpRequest request;
  request.url = url;
  int fd = -1;
  std::optional<uint64_t> announced;
  double received = 0;
  std::optional<std::string> failure;

  const node::HttpOutcome outcome = node::http_fetch(
      request,
      [&](const node::HttpResponseHead& head) {
        // Any status: whatever the server sends is saved.
        announced = head.content_length;
        // O_TRUNC replaces an earlier file at the destination. O_CLOEXEC keeps the descriptor out
        // of started child processes.
        fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
          failure = "File create error for " + name + ": " + system_text();
          // Returning false stops the fetch, and the outcome becomes stopped.
          return false;
        }
        return true;
      },
      [&](std::string_view piece) {
        if (Status written = write_piece(fd, piece); !written.ok()) {
          failure = "Write error for " + name + ": " + written.error();
          return false;
        }
        // Bytes are counted only once fully written, so the percentage reflects what is in the
        // file.
        received += static_cast<double>(piece.size());
        if (announced) {
          emit_or_report(events, "DlPercent", encode_f64(download_percentage(received, *announced)),
                         output);
        }
        return true;
      });

  Status result = ok_status();
  switch (outcome.kind) {
    case node::HttpOutcome::Kind::answered:
      // An answered outcome means the head callback returned true, so fd is open. fsync makes
      // success mean the data reached the disk.
      if (::fsync(fd) != 0) result = Error{"File sync error for " + name + ": " + system_text()};
      break;
    case node::HttpOutcome::Kind::stopped:
      // When no callback left a text, a generic "stopped" text stands in.
      result = Error{failure.value_or(name + " request failed: stopped")};
      break;
    case node::HttpOutcome::Kind::no_answer:
      result = Error{name + " request failed: " + outcome.error};
      break;
    case node::HttpOutcome::Kind::body_broken:
      result = Error{"Download chunk error for " + name + ": " + outcome.error};
      break;
  }
  // The file is closed on every outcome where it was opened, including failures.
  if (fd >= 0) ::close(fd);
  return result;
}

void download_with_progress(const std::string& url, const std::string& destination,
                            std::string_view label, EventSink& events, LogSink& log) {
  const Status downloaded = stream_to_file(url, destination, label, events);
  if (downloaded.ok()) return;
  log.write_log(downloaded.error());
  emit_or_report(events, "mongodb", encode_text(downloaded.error()));
  // std::_Exit runs no exit handlers and flushes no stdio buffers, hence the explicit flush.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace qv::app
