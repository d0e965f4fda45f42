// The small helpers over the world's interfaces.
#include "consensus/world.h"

#include "chain/json_writer.h"

namespace qv::consensus {

// The status emit returns is discarded, so the caller goes on whether or not the sink took the
// event.
void emit_event(World& world, std::string_view name, std::string payload_json) {
  (void)world.events.emit(name, std::move(payload_json));
}

void emit_text(World& world, std::string_view name, std::string_view text) {
  emit_text_event(world.events, world.log, name, text);
}

std::size_t choose_index(RandomSource& random, std::size_t size) {
  // uniform_int's upper bound is exclusive, so a size of 5 gives 0 to 4. Size must be above zero
  // to keep high > low.
  return static_cast<std::size_t>(random.uniform_int(0, static_cast<std::int64_t>(size)));
}

}  // namespace qv::consensus
