// Test fixture: the js-libp2p peer of this folder (peer.mjs) as a child process; see
// tests/p2p/js_process.h for the protocol and the bounded waits.
#pragma once

#include <string>

#include "../p2p/js_process.h"

namespace qv::p2p::testing {

class JsPeer : public JsProcess {
 public:
  bool start(const std::string& script = "peer.mjs") { return JsProcess::start(script); }
};

}  // namespace qv::p2p::testing
