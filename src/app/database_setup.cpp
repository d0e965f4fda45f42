// The database set-up command; see database_setup.h.
#include "app/database_setup.h"

#include "app/event_emitter.h"
#include "app/json_text.h"

namespace qv::app {

void install_mongodb(EventSink& events, LogSink& /*log*/) {
  emit_or_report(events, "mongodb", json_string("installed"));
}

}  // namespace qv::app
