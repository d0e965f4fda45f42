// A small blocking HTTP(S) client over libcurl for the node and the commands: one request per call
// with a new client in its default settings (redirects not followed, no time or rate limit unless
// the request sets one), the answer's head before any of its body, and the body in chunks as it
// arrives so that large downloads go straight to disk.
//
// HTTPS is always verified, against the system's CAs, or the CA file named by SSL_CERT_FILE when
// that is set (the standard OpenSSL setting; tests point it at their own CA).
//
// Any thread; calls share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::node {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                                  // sent for POST
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange; none: no limit
  // Gives up when no byte arrives for this long (whole seconds); none: no limit.
  std::optional<std::chrono::seconds> stall_timeout;
  // Gives up when, once `window` has passed since the request went out, fewer than
  // bytes_per_second × window body bytes arrived within the last window; none: no floor.
  struct RateFloor {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
  };
  std::optional<RateFloor> rate_floor;
  // Asks for and decodes compressed bodies (gzip and the others curl knows); off: bodies as sent.
  bool decode_content = false;
};

struct HttpResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // the exact body length the answer declares
  std::string content_type;                     // the Content-Type value, "" when there is none
};

struct HttpOutcome {
  enum class Kind {
    answered,     // head and whole body arrived
    no_answer,    // no head arrived: bad URL, resolution, connection, TLS or protocol failure
    body_broken,  // the head arrived but the body broke off or could not be read
    stopped,      // a callback asked to stop
  };
  Kind kind = Kind::no_answer;
  HttpResponseHead head;  // valid unless no_answer
  std::string error;      // what went wrong, for the log
  bool stalled = false;   // the stall timeout ended the transfer, not the request's timeout
};

// Sends the request. on_head runs once when the head has arrived, on_chunk for every piece of
// the body in order; either returns false to stop the transfer.
HttpOutcome http_fetch(const HttpRequest& request,
                       const std::function<bool(const HttpResponseHead&)>& on_head,
                       const std::function<bool(std::string_view chunk)>& on_chunk);

// The same with the whole body collected.
// A body longer than `max_body_bytes`, as declared by the head or as it arrives, stops the
// transfer (outcome `stopped`) with `too_large` set; what arrived before stays in `body`.
struct HttpAnswer {
  HttpOutcome outcome;
  std::string body;
  bool too_large = false;
};
HttpAnswer http_fetch_whole(const HttpRequest& request, std::uint64_t max_body_bytes = UINT64_MAX);

}  // namespace qv::node
