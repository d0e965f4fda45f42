// The emission watch of the node task; see events.h.
#include "common/events.h"

namespace qv {

Status EmissionWatch::emit(std::string_view name, std::string payload_json) {
  Status emitted = inner_.emit(name, std::move(payload_json));
  if (emitted.ok()) return emitted;
  {
    std::lock_guard lock(mutex_);
    if (!refused_) refused_ = emitted.error();
    std::fprintf(output_, "%s\n", emitted.error().c_str());
    std::fflush(output_);
  }
  return emitted;
}

std::optional<std::string> EmissionWatch::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace qv
