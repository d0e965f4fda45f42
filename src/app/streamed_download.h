// The streamed download of the database installer: one GET of a file, each received piece of
// the body written to the destination as it arrives and followed by the event "DlPercent" with
// the rounded percentage received so far; the file is flushed to the disk at the end.
//
// On this platform the database engine is embedded, so the installer has nothing to fetch and
// nothing calls the routine yet. It runs on a runtime worker thread and blocks it; memory does not
// grow with the file. A failed "DlPercent" emission prints the shell's text and the download goes
// on. download_with_progress ends the process on failure; stream_to_file returns the text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/events.h"
#include "common/log.h"
#include "common/result.h"

namespace qv::app {

// round(received / announced * 100), halves away from zero; the division comes first.
double download_percentage(double received, uint64_t announced);

// The download; the failure is "{label} request failed: ...", "File create error for {label}:
// ...", "Download chunk error for {label}: ...", "Write error for {label}: ..." or "File sync
// error for {label}: ...". The file is created only once the answer's head has arrived; a body
// without an announced length sends no "DlPercent".
Status stream_to_file(const std::string& url, const std::string& destination,
                      std::string_view label, EventSink& events, std::FILE* output = stdout);

// The installer's form: a failure is written to the log, emitted as "mongodb", and the process
// ends with exit code 1.
void download_with_progress(const std::string& url, const std::string& destination,
                            std::string_view label, EventSink& events, LogSink& log);

}  // namespace qv::app
