// The body of `mongodb_download`: makes sure the node's database is ready before the node starts,
// then tells the front end with the event "mongodb" "installed", on which it calls `start`.
//
// On this platform the node's database is an embedded file (store/chain_database.h) and the
// snapshot restore is built in: there is no database server or tools to download or install, so
// the run is the one of a machine that has both already, and only the event goes out.
//
// Any thread; a refused emission is printed on the standard output and the run goes on.
#pragma once

#include "common/events.h"
#include "common/log.h"

namespace qv::app {

void install_mongodb(EventSink& events, LogSink& log);

}  // namespace qv::app
