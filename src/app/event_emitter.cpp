// Event emission with its name check; see event_emitter.h.
#include "app/event_emitter.h"

#include "app/event_payloads.h"

namespace qv::app {

// The name is checked here, before delivery, so the shell never receives a name outside the rule;
// a refused name fails with kEventNameError's text and nothing is delivered.
Status EventEmitter::emit(std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) return Error{std::string(kEventNameError)};
  return delivery_.deliver(name, payload_json);
}

void emit_or_report(EventSink& events, std::string_view name, std::string payload_json,
                    std::FILE* output) {
  // The payload is moved into the sink. Only the status is kept, so a failed emission cannot be
  // retried from here.
  const Status status = events.emit(name, std::move(payload_json));
  if (!status.ok()) {
    std::fprintf(output, "%s\n", status.error().c_str());
    // Flushed at once so the line appears even when the standard output is a buffered pipe.
    std::fflush(output);
  }
}

}  // namespace qv::app
