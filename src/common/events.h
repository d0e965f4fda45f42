// The way every subsystem tells the front end about progress and state: a named event with a
// payload already encoded as compact JSON text.
//
// The desktop side implements it (name check, delivery to every window); tests record what was
// emitted. Implementations must accept calls from any thread at the same time. A failed emission
// returns the shell's text; emitters other than the update command log it and carry on.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qv {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status emit(std::string_view name, std::string payload_json) = 0;
};

}  // namespace qv
