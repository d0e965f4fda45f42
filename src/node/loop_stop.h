// Why the event loop ends, and how that is reported. A step that gives up hands back a LoopStop;
// the event loop writes `reason` into exit_reason and then reports in this order: the log line,
// the "status" event, the "error" event (whose text is the reason), the relay's disconnection.
#pragma once

#include <optional>
#include <string>

namespace qv::node {

struct LoopStop {
  std::string reason;
  std::optional<std::string> log_line;
  std::optional<std::string> status_event;
  bool error_event = false;
  bool disconnect_relay = false;
};

}  // namespace qv::node
