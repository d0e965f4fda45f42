// libcurl behind http_fetch: one easy handle per call, set up from the request, torn down on
// return. The head callback turns curl's header lines into HttpResponseHead once the blank line
// that ends the head of the final answer arrives; the body goes to on_chunk as curl delivers it.
//
// Any thread: curl_global_init runs once behind a static, and each call owns its handle.
// CURLOPT_NOSIGNAL keeps curl from raising SIGALRM/SIGPIPE in a multi-threaded process.
#include "node/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <memory>

namespace qv::node {
namespace {

void init_curl_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A Content-Length only counts when it is a plain decimal number; anything else is treated as no
// declared length rather than guessed at.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

struct Transfer {
  const std::function<bool(const HttpResponseHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  HttpResponseHead head;         // the head being read
  bool head_delivered = false;   // on_head has run for the final answer
  bool stopped = false;          // a callback asked to stop
  bool length_conflict = false;  // two different Content-Length values
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  std::string_view line(data, total);
  if (t.head_delivered) return total;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's head is thrown away.
    t.head = HttpResponseHead{};
    t.length_conflict = false;
    return total;
  }
  // A line that starts with white space continues (folds) the header line before it. curl does
  // not read it as a header of its own, so neither does this: a folded " Content-Length: 999"
  // declares nothing.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return total;
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return total;  // end of a head; the body callback delivers it
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return total;
  const std::string name = lower(trim(trimmed.substr(0, colon)));
  const std::string_view value = trim(trimmed.substr(colon + 1));
  if (name == "content-length") {
    auto parsed = parse_length(value);
    if (t.head.content_length && parsed != t.head.content_length) t.length_conflict = true;
    t.head.content_length = parsed;
  } else if (name == "content-type") {
    t.head.content_type = std::string(value);
  }
  return total;
}

// The head is handed over just before the first body byte or, for an empty body, when the
// transfer ends; curl knows the final status by then.
bool deliver_head(CURL* handle, Transfer& t) {
  if (t.head_delivered) return !t.stopped;
  t.head_delivered = true;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &t.head.status);
  if (t.length_conflict) t.head.content_length.reset();
  if (t.on_head && *t.on_head && !(*t.on_head)(t.head)) t.stopped = true;
  return !t.stopped;
}

struct BodyContext {
  CURL* handle;
  Transfer* transfer;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ctx = *static_cast<BodyContext*>(user);
  const size_t total = size * count;
  if (!deliver_head(ctx.handle, *ctx.transfer)) return CURL_WRITEFUNC_ERROR;
  if (total == 0) return 0;
  if (ctx.transfer->on_chunk && *ctx.transfer->on_chunk &&
      !(*ctx.transfer->on_chunk)(std::string_view(data, total))) {
    ctx.transfer->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return total;
}

using Clock = std::chrono::steady_clock;

// The rate floor, watched from curl's progress callback. Samples of the body bytes received are
// kept at least a 64th of the window apart, so a fast transfer keeps few of them; the oldest one
// kept is the last at or before the window's start, which measures a span a little longer than
// the window and so errs towards letting a transfer go on.
struct RateWatch {
  HttpRequest::RateFloor floor;
  Clock::time_point started;
  std::deque<std::pair<Clock::time_point, curl_off_t>> samples;
};

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& watch = *static_cast<RateWatch*>(user);
  const Clock::time_point now = Clock::now();
  if (now - watch.samples.back().first >= watch.floor.window / 64)
    watch.samples.emplace_back(now, received);
  const Clock::time_point window_start = now - watch.floor.window;
  if (window_start < watch.started) return 0;
  while (watch.samples.size() > 1 && watch.samples[1].first <= window_start)
    watch.samples.pop_front();
  const auto needed = static_cast<double>(watch.floor.bytes_per_second) *
                      std::chrono::duration<double>(watch.floor.window).count();
  // Anything but 0 ends the transfer with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<double>(received - watch.samples.front().second) >= needed ? 0 : 1;
}

}  // namespace

HttpOutcome http_fetch(const HttpRequest& request,
                       const std::function<bool(const HttpResponseHead&)>& on_head,
                       const std::function<bool(std::string_view chunk)>& on_chunk) {
  init_curl_once();
  HttpOutcome outcome;
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) {
    outcome.error = "could not start an HTTP client";
    return outcome;
  }
  CURL* h = handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  BodyContext body{h, &transfer};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file)
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
  // Bodies are handed on as sent; no decoding the caller did not ask for.
  if (request.decode_content) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (request.stall_timeout) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (request.timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  const Clock::time_point started = Clock::now();
  RateWatch rate_watch{request.rate_floor.value_or(HttpRequest::RateFloor{}), started, {}};
  rate_watch.samples.emplace_back(started, 0);
  if (request.rate_floor) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &rate_watch);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(raw_headers, line.c_str());
    if (!next) {
      curl_slist_free_all(raw_headers);
      outcome.error = "could not build the request headers";
      return outcome;
    }
    raw_headers = next;
  }
  // POSTs carry their body at once rather than waiting for a 100-continue.
  if (request.method == "POST") {
    if (curl_slist* next = curl_slist_append(raw_headers, "Expect:")) raw_headers = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);
  if (raw_headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw_headers);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool head_arrived = transfer.head_delivered || status != 0;

  if (code == CURLE_OK) {
    deliver_head(h, transfer);  // an empty body never reaches on_body
    outcome.head = transfer.head;
    outcome.kind = transfer.stopped ? HttpOutcome::Kind::stopped : HttpOutcome::Kind::answered;
    return outcome;
  }
  outcome.error = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  // curl ends on its time-out and on its low-speed limit with the same code; the time taken tells
  // them apart. curl starts counting after `started`, on a monotonic clock that the system may
  // slew a little apart from this one, so an end within a 500th of the time-out is the time-out.
  const bool curl_timed_out = code == CURLE_OPERATION_TIMEDOUT;
  const bool past_timeout = curl_timed_out && request.timeout &&
                            Clock::now() - started >= *request.timeout - *request.timeout / 500;
  outcome.stalled = curl_timed_out && request.stall_timeout.has_value() && !past_timeout;
  if (transfer.stopped) {
    outcome.kind = HttpOutcome::Kind::stopped;
    outcome.head = transfer.head;
    return outcome;
  }
  if (head_arrived) {
    if (!transfer.head_delivered) {
      // The head came but the body broke off before its first byte.
      transfer.head_delivered = true;
      transfer.head.status = status;
      if (transfer.length_conflict) transfer.head.content_length.reset();
      if (on_head && !on_head(transfer.head)) {
        outcome.kind = HttpOutcome::Kind::stopped;
        outcome.head = transfer.head;
        return outcome;
      }
    }
    outcome.head = transfer.head;
    outcome.kind = HttpOutcome::Kind::body_broken;
    return outcome;
  }
  outcome.kind = HttpOutcome::Kind::no_answer;
  return outcome;
}

HttpAnswer http_fetch_whole(const HttpRequest& request, std::uint64_t max_body_bytes) {
  HttpAnswer answer;
  answer.outcome = http_fetch(
      request,
      [&](const HttpResponseHead& head) {
        answer.too_large = head.content_length && *head.content_length > max_body_bytes;
        return !answer.too_large;
      },
      [&](std::string_view chunk) {
        answer.too_large = chunk.size() > max_body_bytes - answer.body.size();
        if (!answer.too_large) answer.body.append(chunk);
        return !answer.too_large;
      });
  return answer;
}

}  // namespace qv::node
