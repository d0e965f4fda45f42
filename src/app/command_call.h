// One call of an application command as the shell hands it to the dispatcher, and the answer
// that goes back to the calling page.
//
// A CommandCall is moved into the task that runs its command; its resolver may be called from any
// thread, at most once (the shell marshals the answer back to its own thread).
#pragma once

#include <functional>
#include <string>

namespace qv::app {

// The page's promise resolves with the parsed `json` when `resolved`, otherwise it rejects with it
// (a JSON string holding the failure text).
struct CommandReply {
  bool resolved = true;
  std::string json;
};

using CommandResolver = std::function<void(CommandReply)>;

struct CommandCall {
  std::string name;
  std::string arguments_json;  // a JSON object, one member per named argument
  std::string window_label;    // the calling window; events still go to every window
  CommandResolver resolver;
};

}  // namespace qv::app
