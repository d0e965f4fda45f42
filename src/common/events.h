// The way every subsystem tells the front end about progress and state: a named event with a
// payload already encoded as compact JSON text.
//
// The desktop side implements it (name check, delivery to every window); tests record what was
// emitted. Implementations must accept calls from any thread at the same time. A failed emission
// returns the shell's text. The rule for such a failure is kept in one place per task: the node
// task lends all node and consensus code an EmissionWatch, which prints the shell's text as one
// line on the standard output and remembers it, and the task stops once its current step is done;
// emitters there ignore the result unless they end their own work on it. The desktop commands
// print the line themselves and carry on (the update command as its own rules say).
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qv {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status emit(std::string_view name, std::string payload_json) = 0;
};

// Forwards every emission to `inner`. A refused one is printed (the shell's text, one line, to
// `output`) and the first refusal is kept for the task to stop on. Any thread.
class EmissionWatch final : public EventSink {
 public:
  explicit EmissionWatch(EventSink& inner, std::FILE* output = stdout)
      : inner_(inner), output_(output) {}

  Status emit(std::string_view name, std::string payload_json) override;

  // The shell's text of the first refused emission, if any.
  std::optional<std::string> refused() const;

 private:
  EventSink& inner_;
  std::FILE* output_;
  mutable std::mutex mutex_;
  std::optional<std::string> refused_;
};

}  // namespace qv
