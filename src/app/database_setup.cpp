// The database set-up command; see database_setup.h.
#include "app/database_setup.h"

#include "app/json_text.h"

namespace qv::app {

void install_mongodb(EventSink& events, LogSink& log) {
  if (Status sent = events.emit("mongodb", json_string("installed")); !sent.ok()) {
    log.write_log(sent.error());
  }
}

}  // namespace qv::app
