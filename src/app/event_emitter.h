// The one emission operation of the back end: checks the event name, then hands the name and the
// encoded payload to the shell, which delivers it to every listener of that name in every window.
//
// Thread contract: emit() may be called from any thread at once; the delivery interface must
// accept that too. A failed emission returns the shell's text; emitters that carry on after it
// use emit_or_report(), which prints one line with that text on the standard output.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/events.h"
#include "common/result.h"

namespace qv::app {

// What the shell provides: hand one event to every web view that listens for it.
class EventDelivery {
 public:
  virtual ~EventDelivery() = default;
  virtual Status deliver(std::string_view name, const std::string& payload_json) = 0;
};

class EventEmitter final : public EventSink {
 public:
  explicit EventEmitter(EventDelivery& delivery) : delivery_(delivery) {}
  Status emit(std::string_view name, std::string payload_json) override;

 private:
  EventDelivery& delivery_;
};

// Emits and, on failure, writes the shell's text as one line to `output`; never fails.
void emit_or_report(EventSink& events, std::string_view name, std::string payload_json,
                    std::FILE* output = stdout);

}  // namespace qv::app
